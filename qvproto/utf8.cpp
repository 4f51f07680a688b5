/*
 * Validates UTF-8, repairs it with U+FFFD, and encodes single code points. The checker and the
 * lossy decoder share one step function that judges the sequence at an index, so they agree on
 * where an error starts and how many bytes it covers. The checker skips ASCII in blocks first and
 * turns to that step only for what remains.
 */
#include "qvproto/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace qvproto {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the valid sequence at `i`, or the error it starts (error_len 0: cut off).
struct Step {
    std::size_t length;
    std::size_t error_len;
    bool ok;
};

Step step_at(const unsigned char* s, std::size_t n, std::size_t i) {
    const unsigned char first = s[i];
    // C0, C1 and F5 upwards get width 0: they could only begin overlong forms or values above
    // U+10FFFF.
    const std::size_t width = first < 0x80 ? 1 : (first >= 0xC2 && first <= 0xDF) ? 2
                                              : (first >= 0xE0 && first <= 0xEF) ? 3
                                              : (first >= 0xF0 && first <= 0xF4) ? 4
                                                                                  : 0;
    if (width == 1) return {1, 0, true};
    if (width == 0) return {0, 1, false};
    // The lead is valid but the text ends after it, which counts as cut off rather than invalid.
    if (i + 1 >= n) return {0, 0, false};
    const unsigned char second = s[i + 1];
    bool second_ok = false;
    if (width == 2) {
        second_ok = is_continuation(second);
    } else if (width == 3) {
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
        // surrogate.
        second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                    (first >= 0xE1 && first <= 0xEC && is_continuation(second)) ||
                    (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                    (first >= 0xEE && is_continuation(second));
    } else {
        // The same for four bytes: F0 needs at least 90 to avoid an overlong form, and F4 at most
        // 8F to stay within U+10FFFF.
        second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                    (first >= 0xF1 && first <= 0xF3 && is_continuation(second)) ||
                    (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    }
    if (!second_ok) return {0, 1, false};
    for (std::size_t k = 2; k < width; ++k) {
        if (i + k >= n) return {0, 0, false};
        // The error covers the k bytes that fitted, not the one that failed: E2 82 41 gives length
        // 2, and 41 is then read afresh.
        if (!is_continuation(s[i + k])) return {0, k, false};
    }
    return {width, 0, true};
}

}  // namespace

std::string Utf8Error::to_string() const {
    if (error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs 32 bytes at a time (base64 bodies are megabytes of it), then eight.
        while (i + 32 <= n) {
            std::uint64_t words[4];
            std::memcpy(words, s + i, 32);
            // A high bit in any byte means non-ASCII. The index stays at the block's start, so the
            // narrower steps below find the exact place.
            if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) break;
            i += 32;
        }
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        // The block loops can land exactly on the end, where step_at would read past the text.
        if (i >= n) break;
        const Step st = step_at(s, n, i);
        if (!st.ok) return Utf8Error{i, st.error_len};
        i += st.length;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    // An empty result means no error was found, so the text is copied unchanged.
    if (!check_utf8(bytes)) return std::string(bytes);
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const Step st = step_at(s, n, i);
        if (st.ok) {
            out.append(bytes.data() + i, st.length);
            i += st.length;
            continue;
        }
        out += "\xEF\xBF\xBD";
        // A cut-off tail is replaced as a whole: "A" followed by E2 82 gives "A" and one U+FFFD.
        i = st.error_len == 0 ? n : i + st.error_len;
    }
    return out;
}

// Does not check its input: the caller keeps cp at or below U+10FFFF, and a surrogate would be
// encoded as it stands. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char b[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        const char b[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

}  // namespace qvproto
