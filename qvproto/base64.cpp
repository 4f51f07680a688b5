#include <array>
#include <cstring>

#include "qvproto/json_value.hpp"

namespace qvproto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr signed char kSkip = -2;
constexpr signed char kBad = -1;

// 6-bit value per byte; URL-safe letters decode like their standard twins.
constexpr std::array<signed char, 256> kDecode = [] {
    std::array<signed char, 256> table{};
    table.fill(kBad);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    table['-'] = 62;
    table['_'] = 63;
    for (char c : {'=', '\r', '\n', ' '}) table[static_cast<unsigned char>(c)] = kSkip;
    return table;
}();

// The two letters of every 12-bit value, so whole groups take two look-ups instead of four.
constexpr std::array<std::array<char, 2>, 4096> kLetterPairs = [] {
    std::array<std::array<char, 2>, 4096> table{};
    for (std::size_t i = 0; i < 4096; ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return table;
}();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        std::memcpy(o, kLetterPairs[n >> 12].data(), 2);
        std::memcpy(o + 2, kLetterPairs[n & 4095].data(), 2);
        o += 4;
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        o[0] = kAlphabet[n >> 18];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        o[3] = '=';
    }
    return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    Bytes out(text.size() / 4 * 3 + 3);
    std::uint8_t* o = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    // Whole groups of four plain letters first, as long as they come; the rest letter by letter.
    while (end - p >= 4) {
        const int a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
        if ((a | b | c | d) < 0) break;
        const auto n = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        o[0] = static_cast<std::uint8_t>(n >> 16);
        o[1] = static_cast<std::uint8_t>(n >> 8);
        o[2] = static_cast<std::uint8_t>(n);
        o += 3;
        p += 4;
    }
    std::uint32_t bits = 0;
    int pending = 0;
    for (; p != end; ++p) {
        const signed char v = kDecode[*p];
        if (v == kSkip) continue;
        if (v == kBad) return std::unexpected(std::string("bad base64"));
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            *o++ = static_cast<std::uint8_t>(bits >> pending);
            bits &= (1u << pending) - 1;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

}  // namespace qvproto
