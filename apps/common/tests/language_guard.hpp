// Test support: puts the process-wide language back after a test changed it.
#pragma once

#include "apps/common/text/translation.hpp"

namespace apps {

struct LanguageGuard {
    unsigned language = current_language.load();
    bool forced = language_forced.load();
    ~LanguageGuard() {
        current_language = language;
        language_forced = forced;
    }
};

}  // namespace apps
