// Compact writer: one growing buffer, plain runs of a string copied in one go.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qvproto/json_value.hpp"

namespace qvproto {
namespace {

// 0: copy as is; otherwise the escape letter, or 'u' for the \u00xx form.
constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

// Whether one of the eight bytes needs an escape: a control character, '"' or '\\'.
bool word_needs_escape(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;
    while (p != end) {
        // Long plain runs (base64 bodies) go eight bytes at a time.
        std::uint64_t word = 0;
        if (end - p >= 8 && (std::memcpy(&word, p, 8), !word_needs_escape(word))) {
            p += 8;
            continue;
        }
        const char letter = kEscapes[static_cast<unsigned char>(*p)];
        if (letter == 0) {
            ++p;
            continue;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (letter == 'u') {
            static constexpr char kHex[] = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(*p);
            const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(esc, sizeof esc);
        } else {
            const char esc[] = {'\\', letter};
            out.append(esc, sizeof esc);
        }
        run = ++p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

// The shortest digits that read back to the same value, laid out positionally: large values
// get zeros after those digits, not the binary value's exact expansion.
void write_positional(std::string& out, double x) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(r.ptr - buffer));
    const std::size_t e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    if (!mantissa.empty() && mantissa[0] == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    char digits[32];
    std::size_t count = 0;
    for (char c : mantissa) {
        if (c != '.') digits[count++] = c;
    }
    int exponent = 0;
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    const auto n = static_cast<int>(count);
    if (exponent >= n - 1) {
        out.append(digits, count);
        out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, count);
    } else {
        out.append(digits, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out.append(digits + exponent + 1, count - static_cast<std::size_t>(exponent + 1));
    }
}

void write_number(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    if (std::fabs(x) < 1e15 && std::trunc(x) == x) {
        char buffer[24];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(x));
        out.append(buffer, r.ptr);
        return;
    }
    write_positional(out, x);
}

void write_value(std::string& out, const JsonValue& v) {
    switch (v.kind()) {
        case JsonKind::Null:
            out += "null";
            return;
        case JsonKind::Bool:
            out += *v.as_bool() ? "true" : "false";
            return;
        case JsonKind::Number:
            write_number(out, *v.as_number());
            return;
        case JsonKind::String:
            write_string(out, *v.as_string());
            return;
        case JsonKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : *v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, item);
            }
            out.push_back(']');
            return;
        }
        case JsonKind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : *v.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, key);
                out.push_back(':');
                write_value(out, member);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

void write_json_to(std::string& out, const JsonValue& value) { write_value(out, value); }

std::string write_json(const JsonValue& value) {
    std::string out;
    write_value(out, value);
    return out;
}

}  // namespace qvproto
