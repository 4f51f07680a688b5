// Disk paths and ids compare without ASCII letter case.
#pragma once

#include <string>
#include <string_view>

namespace engine {

inline char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string text) {
    for (char& c : text) c = ascii_lower_char(c);
    return text;
}

inline bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    return true;
}

}  // namespace engine
