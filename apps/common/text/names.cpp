/*
 * Splits, orders, numbers and cleans names and short texts. The functions keep no state between
 * calls: the search for a free copy name works on a counter and a set of used names that belong to
 * the caller. Natural order and version reading share one strict digit parser, so a number too
 * large for 64 bits counts as 0 in both.
 */
#include "apps/common/text/names.hpp"

#include <sys/stat.h>

#include <charconv>

#include "apps/common/text/text_helpers.hpp"
#include "qvproto/utf8.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

// Gives the value only if the whole text was read and fits 64 bits; from_chars reports an error
// for an empty text, so a name without trailing digits gets number 0.
std::uint64_t decimal_or_zero(std::string_view digits) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

}  // namespace

std::pair<std::string_view, std::uint64_t> split_trailing_number(std::string_view name) {
    std::size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    return {name.substr(0, start), decimal_or_zero(name.substr(start))};
}

// The texts before the numbers decide first, byte by byte, and the numbers only break a tie.
// "disk10" splits into "disk" and 10 while "disk2a" stays whole, so "disk10" comes first. The
// order is weak because "a1" and "a01" compare equal without being the same.
std::weak_ordering compare_natural(std::string_view a, std::string_view b) {
    auto [text_a, number_a] = split_trailing_number(a);
    auto [text_b, number_b] = split_trailing_number(b);
    if (auto c = text_a <=> text_b; c != 0) return c;
    return number_a <=> number_b;
}

std::string numbered_file_name(std::string_view path, std::uint64_t n) {
    std::size_t slash = path.find_last_of('/');
    std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view name = path.substr(name_start);
    std::size_t dot = name.rfind('.');
    // A dot at the very start opens no extension, so ".profile" is numbered as ".profile (2)".
    bool has_extension = dot != std::string_view::npos && dot != 0;
    std::string_view stem = has_extension ? name.substr(0, dot) : name;
    std::string out(path.substr(0, name_start));
    // Only the final name is made valid UTF-8; the folder part above is copied byte for byte.
    out += qvproto::utf8_lossy(stem);
    out += " (" + std::to_string(n) + ")";
    if (has_extension) {
        out += '.';
        out += qvproto::utf8_lossy(name.substr(dot + 1));
    }
    return out;
}

// Does not record the name it returns: used is read only, so the caller has to add the name,
// lower-cased, for later calls to avoid it.
std::string first_free_file_name(std::string_view wanted, std::uint64_t& counter,
                                 const std::filesystem::path& target, const UsedNames& used) {
    while (true) {
        // The counter moves on before the checks, so the next call starts past every number tried
        // here, including the one returned.
        std::uint64_t n = counter++;
        std::string candidate = numbered_file_name(wanted, n);
        if (used.contains(qvwin::unicode_lower(candidate))) continue;
        // lstat does not follow links, so a link whose target is gone still makes the name taken.
        struct stat st {};
        // Anything that cannot be looked at counts as free.
        if (::lstat((target / candidate).c_str(), &st) == 0) continue;
        return candidate;
    }
}

std::vector<std::uint64_t> parse_version_numbers(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        numbers.push_back(decimal_or_zero(text.substr(start, i - start)));
    }
    return numbers;
}

std::optional<std::string> normalize_extension(std::string_view text) {
    text = trim_unicode_space(text);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    return qvwin::unicode_lower(text);
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string safe_file_name(std::string_view name) {
    std::string mapped;
    mapped.reserve(name.size());
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters, and the cast keeps UTF-8 names whole.
        auto u = static_cast<unsigned char>(c);
        bool reserved = u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' ||
                        c == '\\' || c == '|' || c == '?' || c == '*';
        mapped.push_back(reserved ? '_' : c);
    }
    // Each dot or space at the end becomes its own underscore, up to the first other character:
    // "a. ." gives "a___".
    for (std::size_t i = mapped.size(); i > 0 && (mapped[i - 1] == '.' || mapped[i - 1] == ' ');
         --i)
        mapped[i - 1] = '_';
    // Trailing white space only: a leading blank keeps the name from being a device name.
    std::string stem(trim_unicode_space_end(std::string_view(mapped).substr(0, mapped.find('.'))));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    // The stem ends at the first dot, so "con.txt" is caught, while "COM10" is too long and "COM0"
    // is outside 1 to 9.
    bool device = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" ||
                  (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                   stem[3] >= '1' && stem[3] <= '9');
    if (device) return "_" + mapped;
    return mapped.empty() ? "_" : mapped;
}

bool text_in_list(std::string_view text, std::span<const std::string> list) {
    for (const std::string& item : list) {
        if (item == text) return true;
    }
    return false;
}

}  // namespace apps
