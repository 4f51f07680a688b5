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

// A text template in the current language with its "{0}"… filled in.
template <typename... Args>
QString ui_tr_format(std::string_view templ, const Args&... args) {
    return ui_text(format_translated(templ, args...));
}

}  // namespace apps
