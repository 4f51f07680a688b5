// UTF-8 texts measured and folded as Windows sees them (UTF-16 units, Unicode lower case).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvwin {

// Every byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Length in UTF-16 code units of the text (after sanitizing).
std::size_t utf16_length(std::string_view text);
// Decodes the code point at text[i] and moves i past it; an invalid byte gives U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i);
// Full Unicode lower-casing: one-to-many mappings and the final sigma included.
std::string unicode_lower(std::string_view text);
// A key under which every two names that a case-insensitive file system takes for one are equal:
// the full Unicode case folding, and the simple upper-case mapping that the NTFS case table makes.
std::string unicode_fold(std::string_view text);
// Full Unicode upper-casing, with the one-to-many mappings of the German sharp s and the ligatures.
std::string unicode_upper(std::string_view text);

}  // namespace qvwin
