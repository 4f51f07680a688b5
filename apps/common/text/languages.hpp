// The languages the user texts come in, with what each needs shown and linked.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace apps {

struct LanguageInfo {
    std::string_view code;
    std::string_view native_name;
    std::string_view ui_font;
    std::string_view site_code;
    std::string_view web_path;
};

inline constexpr std::size_t kLanguageCount = 16;
// Row 0 is the source language (the keys themselves); rows 1 to 15 have tables.
extern const std::array<LanguageInfo, kLanguageCount> kLanguages;

}  // namespace apps
