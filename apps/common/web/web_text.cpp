/*
 * Steps through UTF-8 text by whole characters to count or cut it; the cuts are views into the
 * caller's text, which must outlive them.
 */
#include "apps/common/web/web_text.hpp"

#include "qvwin/base/utf8_text.hpp"

namespace apps {

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) qvwin::next_code_point(text, i);
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) qvwin::next_code_point(text, i);
    return text.substr(0, i);
}

std::string_view last_bytes_whole_chars(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // With "aé" (3 bytes) and max_bytes 1, start is 2, inside the é, so it moves to 3 and the
    // result is empty.
    std::size_t start = text.size() - max_bytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

}  // namespace apps
