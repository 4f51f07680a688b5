// UTF-16 texts in and out of the entry points.
#pragma once

#include <string>

namespace computecore {

// NUL-terminated UTF-16 to UTF-8 (nullptr gives ""); unpaired surrogates become U+FFFD.
std::string utf8_from_wide(const char16_t* text);
std::u16string wide_from_utf8(const std::string& text);
// A malloc'd NUL-terminated copy that the caller releases with LocalFree (free here).
char16_t* allocate_wide(const std::u16string& text);

}  // namespace computecore
