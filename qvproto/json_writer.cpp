// Compact writer: one growing buffer, plain runs of a string copied in one go.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "qvproto/json_in_place.hpp"

namespace qvproto {
namespace {

// 0: copy as is; otherwise the escape letter, or 'u' for the \u00xx form.
constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> table{};
    // Must run before the named escapes below, which overwrite 'u' for newline, carriage return
    // and tab. Entries from 0x80 up stay 0, so UTF-8 sequences are copied unchanged.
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
    // Subtracting 1 sets the top bit of a zero byte, and ~x drops bytes whose top bit was set
    // already. A borrow can mark a higher byte wrongly, but only when a lower byte really is zero,
    // so the answer for the whole word stays exact.
    auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    // The same trick with 0x20: 0x1f - 0x20 gives 0xff with its top bit set, while 0x20 gives 0.
    // ~w keeps bytes from 0x80 up out of the result.
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

#if defined(__x86_64__)
bool writer_has_avx2() {
    // Asked once per process; later calls read the stored answer.
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// The first byte from p on that needs an escape, looking at whole steps of 32 bytes only; the
// start of the last partial step when none does.
__attribute__((target("avx2"))) const char* plain_run_end(const char* p, const char* end) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i highest_control = _mm256_set1_epi8(0x1f);
    while (end - p >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        // The unsigned minimum with 0x1f equals the byte itself exactly when the byte is at most
        // 0x1f. A signed comparison would also take bytes from 0x80 up for control characters.
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, highest_control), v);
        const __m256i special =
            _mm256_or_si256(control, _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special));
        // Bit i of the mask stands for byte i, so the count of trailing zeros is the offset of the
        // first special byte. The test for zero matters because __builtin_ctz(0) is undefined.
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 32;
    }
    return p;
}
#endif

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    // Bytes from run to p are scanned but not yet copied. They go out in one append when an escape
    // interrupts them or the string ends.
    const char* run = p;
#if defined(__x86_64__)
    const bool wide = s.size() >= 64 && writer_has_avx2();
#endif
    while (p != end) {
#if defined(__x86_64__)
        if (wide) p = plain_run_end(p, end);
        // The wide scan can stop exactly at the end, as with 96 plain bytes in three steps;
        // reading *p further down would then be out of bounds.
        if (p == end) break;
#endif
        // Long plain runs (base64 bodies) go eight bytes at a time.
        std::uint64_t word = 0;
        // memcpy allows a load from any alignment. When the word holds a special byte, the code
        // below takes one byte and the loop tries again from the next.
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
        // The new run starts after the escaped byte, which has been written in its escaped form
        // already.
        run = ++p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

// The shortest digits that read back to the same value, laid out positionally: large values
// get zeros after those digits, not the binary value's exact expansion.
void write_positional(std::string& out, double x) {
    char buffer[64];
    // Without a precision, to_chars gives the shortest round-trip form, such as 1.5e+20, from
    // which the digits and the exponent are taken apart below.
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
    // from_chars accepts a minus sign but no plus sign, so a '+' is stepped over and a '-' is left
    // in place.
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    const auto n = static_cast<int>(count);
    // The digits end at or before the units place: 1.5e+20 has digits 15 and exponent 20, so 19
    // zeros follow.
    if (exponent >= n - 1) {
        out.append(digits, count);
        out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    } else if (exponent < 0) {
        // 1.5e-07 has exponent -7, so six zeros go between the point and the digits: 0.00000015.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, count);
    } else {
        // The point falls inside the digits: 12.5 arrives as 1.25e+01, so exponent + 1 = 2 digits
        // stand before it and 5 after.
        out.append(digits, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out.append(digits + exponent + 1, count - static_cast<std::size_t>(exponent + 1));
    }
}

void write_number(std::string& out, double x) {
    // NaN and the infinities have to leave before write_positional, which relies on finding an 'e'
    // in the text from to_chars.
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    // The magnitude test comes first and keeps the cast within long long. Negative zero also
    // passes here and is written as 0.
    if (std::fabs(x) < 1e15 && std::trunc(x) == x) {
        char buffer[24];
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(x));
        out.append(buffer, r.ptr);
        return;
    }
    write_positional(out, x);
}

// A string value that is written as "" and whose place is noted, for text filled in later.
struct LeftOut {
    const std::string* value = nullptr;
    std::size_t at = std::string::npos;
};

void write_value(std::string& out, const JsonValue& v, LeftOut& left_out) {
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
            // Compares addresses, not text: another string with equal contents is written in full.
            // A null left_out.value matches nothing, since as_string() is not null for this kind.
            if (v.as_string() == left_out.value) {
                out += "\"\"";
                // The index of the closing quote, counted from the start of out including what it
                // held before, so text inserted there lands between the quotes.
                left_out.at = out.size() - 1;
                return;
            }
            write_string(out, *v.as_string());
            return;
        case JsonKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : *v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                // The same left_out goes down by reference, so a place found at any depth reaches
                // the outermost caller.
                write_value(out, item, left_out);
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
                // Keys bypass the left_out check; only a string value can be the one left out.
                write_string(out, key);
                out.push_back(':');
                write_value(out, member, left_out);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

void write_json_to(std::string& out, const JsonValue& value) {
    LeftOut none;
    write_value(out, value, none);
}

std::size_t write_json_leaving_out(std::string& out, const JsonValue& value, const std::string* left_out) {
    // The pointer must be that of a string inside value itself. If the walk does not meet it, the
    // result is npos.
    LeftOut hole{left_out};
    write_value(out, value, hole);
    return hole.at;
}

void write_json_string(std::string& out, std::string_view text) { write_string(out, text); }

void write_json_number(std::string& out, double number) { write_number(out, number); }

std::string write_json(const JsonValue& value) {
    std::string out;
    write_json_to(out, value);
    return out;
}

}  // namespace qvproto
