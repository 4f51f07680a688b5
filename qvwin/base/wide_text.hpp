// UTF-8 <-> UTF-16 for the wide-text interfaces of platform libraries.
#pragma once

#include <string>
#include <string_view>

namespace qvwin {

// UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::u16string to_wide_text(std::string_view text);
// A NUL-terminated UTF-16 text (nullptr gives "") copied into owned UTF-8; unpaired
// surrogates become U+FFFD.
std::string wide_text_to_owned(const char16_t* text);

}  // namespace qvwin
