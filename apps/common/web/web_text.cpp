#include "apps/common/web/web_text.hpp"

#include "qvwin/base/utf8_text.hpp"

namespace apps {

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_unicode_white_space(qvwin::next_code_point(text, next))) break;
        start = next;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        if (!is_unicode_white_space(qvwin::next_code_point(text, i))) end = i;
    }
    return text.substr(start, end - start);
}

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
    std::size_t start = text.size() - max_bytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

}  // namespace apps
