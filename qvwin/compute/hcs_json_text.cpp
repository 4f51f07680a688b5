/*
 * Reads one string member out of a JSON document by searching its text, and escapes text for
 * placing inside a JSON string. Tab, newline, carriage return, quote and backslash written by the
 * escaper are read back unchanged by the search.
 */
#include "qvwin/compute/hcs_json_text.hpp"

#include <fmt/format.h>

namespace qvwin {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_json_space(text[at])) ++at;
    return at;
}

}  // namespace

std::optional<std::string> json_text_member(std::string_view document, std::string_view key) {
    // The quotes around the key stop `State` from matching inside `"OldState"`. The key goes in as
    // it is, without escaping.
    std::string needle = "\"" + std::string(key) + "\"";
    for (std::size_t found = document.find(needle); found != std::string_view::npos;
         found = document.find(needle, found + 1)) {
        std::size_t at = skip_space(document, found + needle.size());
        // A match with no colon after it may be a string value equal to the key, so the search
        // moves on; so does a key whose value is not a string.
        if (at >= document.size() || document[at] != ':') continue;
        at = skip_space(document, at + 1);
        if (at >= document.size() || document[at] != '"') continue;

        std::string value;
        for (++at; at < document.size(); ++at) {
            char c = document[at];
            if (c == '"') return value;
            if (c != '\\') {
                value += c;
                continue;
            }
            if (++at >= document.size()) return std::nullopt;
            char escaped = document[at];
            value += escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped == 't' ? '\t' : escaped;
        }
        // An unterminated string ends the search instead of trying a later match.
        return std::nullopt;
    }
    return std::nullopt;
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                // The cast matters where `char` is signed: UTF-8 bytes from 0x80 up would be
                // negative there and be escaped as control characters.
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else
                    out += c;
        }
    }
    return out;
}

}  // namespace qvwin
