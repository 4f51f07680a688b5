// Byte-level text helpers shared by the formatters and readers: ASCII-only case folding, and
// the white space of ASCII and of Unicode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace apps {

// Only A-Z change; every other byte stays.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool is_ascii_space(char c);
std::string_view trim_ascii_space(std::string_view text);
// The length of the Unicode White_Space character that starts at text[i], 0 when none does.
std::size_t unicode_space_length(std::string_view text, std::size_t i);
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);

}  // namespace apps
