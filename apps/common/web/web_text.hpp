// Text measures the web requests share: characters counted as code points, and cuts that
// never split a UTF-8 sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace apps {

std::size_t char_count(std::string_view text);
// The first `count` characters.
std::string_view first_chars(std::string_view text, std::size_t count);
// At most the last `max_bytes` bytes, starting at the next character when the cut falls
// inside one.
std::string_view last_bytes_whole_chars(std::string_view text, std::size_t max_bytes);

}  // namespace apps
