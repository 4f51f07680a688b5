/*
 * Lets guest names with characters Windows reserves be stored under Windows, by moving those
 * characters to private-use code points and back. Both directions share one test for reserved
 * characters, so what one maps the other recognises.
 */
#include "qvproto/windows_names.hpp"

namespace qvproto {
namespace {

bool is_reserved(unsigned char c) {
    switch (c) {
        case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
            return true;
        default:
            return c < 0x20;
    }
}

// U+F000 + c for c below 0x100, in UTF-8.
void append_private_use(std::string& out, unsigned char c) {
    // ':' (0x3A) becomes EF 80 BA; '|' (0x7C) has bit 6 set and becomes EF 81 BC.
    const char bytes[] = {'\xEF', static_cast<char>(0x80 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 3);
}

}  // namespace

std::string to_windows_name(std::string_view guest_name) {
    // Ends up as the length without trailing spaces and dots, which are mapped only there: "a b. "
    // keeps its inner space, and ".." is mapped entirely.
    std::size_t keep = guest_name.size();
    while (keep > 0 && (guest_name[keep - 1] == ' ' || guest_name[keep - 1] == '.')) --keep;
    std::string out;
    out.reserve(guest_name.size() + 8);
    for (std::size_t i = 0; i < guest_name.size(); ++i) {
        const auto c = static_cast<unsigned char>(guest_name[i]);
        if (is_reserved(c) || i >= keep) {
            append_private_use(out, c);
        } else {
            out.push_back(guest_name[i]);
        }
    }
    return out;
}

std::string to_guest_name(std::string_view windows_name) {
    std::string out;
    out.reserve(windows_name.size());
    for (std::size_t i = 0; i < windows_name.size(); ++i) {
        const auto lead = static_cast<unsigned char>(windows_name[i]);
        if (lead == 0xEF && i + 2 < windows_name.size()) {
            const auto b1 = static_cast<unsigned char>(windows_name[i + 1]);
            const auto b2 = static_cast<unsigned char>(windows_name[i + 2]);
            // These second bytes span U+F000 to U+F0FF, the range whose low eight bits hold the
            // original character.
            if (b1 >= 0x80 && b1 <= 0x83 && (b2 & 0xC0) == 0x80) {
                const auto c = static_cast<unsigned char>(((b1 & 0x03) << 6) | (b2 & 0x3F));
                if (is_reserved(c) || c == ' ' || c == '.') {
                    out.push_back(static_cast<char>(c));
                    // With the loop's own step this passes all three bytes.
                    i += 2;
                    continue;
                }
            }
        }
        out.push_back(windows_name[i]);
    }
    return out;
}

}  // namespace qvproto
