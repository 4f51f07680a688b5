// Texts of the app's code as the toolkit's string type.
#pragma once

#include <QString>

#include <string_view>

#include "apps/common/text/translation.hpp"

namespace apps {

inline QString ui_text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A fixed text in the current language.
inline QString ui_tr(std::string_view text) { return ui_text(tr(text)); }

}  // namespace apps
