// Byte-level text helpers shared by the formatters and readers: ASCII-only case folding, the
// white space of ASCII and of Unicode, and the pieces of untrusted "/"-separated paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Bytes below 0x20 and 0x7F as "\xNN", so a hostile name cannot forge a line.
std::string escape_control_characters(std::string_view text);
// The pieces of a "/"-separated path, empty ones included; none when a piece is "." or "..".
std::optional<std::vector<std::string_view>> path_pieces_without_dots(std::string_view path);
// Digits with one optional leading "+"; anything else, or above 64 bits, reads as 0.
std::uint64_t read_unsigned(std::string_view text);

}  // namespace apps
