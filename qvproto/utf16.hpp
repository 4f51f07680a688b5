// UTF-8 <-> UTF-16, for the wide texts of Windows interfaces and of the stand-ins that serve them.
#pragma once

#include <string>
#include <string_view>

namespace qvproto {

// UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);
// A NUL-terminated UTF-16 text (nullptr gives "") to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8_from_utf16(const char16_t* text);

}  // namespace qvproto
