/*
 * Trimming and path splitting return views into the caller's text and copy none of it, so that
 * text must outlive the result, while case folding and escaping build new strings. Both Unicode
 * trims recognise white space through the same table of character sequences. No function keeps
 * state between calls.
 */
#include "apps/common/text/text_helpers.hpp"

#include <charconv>

#include <fmt/format.h>

namespace apps {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // The size test comes first, so texts of different length are told apart without building two
    // lower-case copies.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

std::size_t unicode_space_length(std::string_view text, std::size_t i) {
    static constexpr std::string_view kSpaces[] = {
        "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
        "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
        "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    for (std::string_view space : kSpaces) {
        // An index past the end makes substr throw; one equal to the size leaves nothing to match
        // and gives 0. The result counts bytes, so U+3000 in UTF-8 gives 3.
        if (text.substr(i).starts_with(space)) return space.size();
    }
    return 0;
}

std::string_view trim_unicode_space_end(std::string_view text) {
    while (!text.empty()) {
        // Steps back over continuation bytes to the lead byte of the last character. For the bytes
        // 61 E3 80 80, start goes from 3 to 1, the match is 3 bytes long and "a" remains.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t n = unicode_space_length(text, start);
        // A match shorter than the tail, as for the bytes 20 80, means stray bytes follow the
        // space, so the trim stops.
        if (n == 0 || n != text.size() - start) break;
        text.remove_suffix(n);
    }
    return text;
}

std::string_view trim_unicode_space(std::string_view text) {
    while (std::size_t n = text.empty() ? 0 : unicode_space_length(text, 0)) text.remove_prefix(n);
    return trim_unicode_space_end(text);
}

std::optional<std::vector<std::string_view>> path_pieces_without_dots(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The bound is inclusive so that "a/" yields "a" and "", and an empty path yields one empty
    // piece.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(start, end - start);
        if (piece == "." || piece == "..") return std::nullopt;
        pieces.push_back(piece);
        start = end + 1;
    }
    return pieces;
}

std::string escape_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and non-ASCII text
        // would be escaped too.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02X}", u);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::uint64_t read_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partial parse such as "12a" also gives 0, which callers cannot tell from a real "0".
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

}  // namespace apps
