// Base64 for guest bodies inside JSON. Bodies of a megabyte pass through here on every read, so
// long runs go through AVX-512 with byte permutes (48 bytes to 64 letters per step) or AVX2 (24
// to 32), whichever the processor has, and the table loops below handle the rest and every
// processor without either; all give the same text.
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "qvproto/json_in_place.hpp"
#include "qvproto/try.hpp"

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

#if defined(__x86_64__)

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

bool has_avx512_permutes() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return yes;
}

#define KV_AVX512_PERMUTES __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Encodes whole steps of 48 bytes; returns the bytes consumed. Reads no byte past the input.
KV_AVX512_PERMUTES std::size_t encode_avx512(const std::uint8_t* in, std::size_t size, char* out) {
    // Every group of three bytes is spread over a 32-bit word as b1 b0 b2 b1, so that each of
    // its four letters' six bits sits at a fixed bit offset of the word's 64-bit lane.
    const __m512i spread = _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10,
                                             0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122,
                                             0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
    const __m512i fields = _mm512_set1_epi64(0x3036242a1016040a);
    const __m512i alphabet = _mm512_loadu_si512(kAlphabet);
    constexpr __mmask64 kStepBytes = (__mmask64{1} << 48) - 1;
    // The zero-masking forms with every lane kept: the plain ones start from an undefined
    // register that some compilers warn of.
    constexpr __mmask64 kAll = ~__mmask64{0};
    std::size_t done = 0;
    while (size - done >= 48) {
        const __m512i bytes = _mm512_maskz_loadu_epi8(kStepBytes, in + done);
        const __m512i values =
            _mm512_maskz_multishift_epi64_epi8(kAll, fields, _mm512_maskz_permutexvar_epi8(kAll, spread, bytes));
        _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi8(kAll, values, alphabet));
        out += 64;
        done += 48;
    }
    return done;
}

// The 6-bit value of each of the 128 ASCII codes, 0x80 for anything that is not a letter of
// either alphabet: the vector step stops there and the letter rules take over.
constexpr std::array<std::uint8_t, 128> kVectorValues = [] {
    std::array<std::uint8_t, 128> table{};
    table.fill(0x80);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    table['-'] = 62;
    table['_'] = 63;
    return table;
}();

// Output byte j of a step is byte 2 - j % 3 of the (j / 3)-th 32-bit group.
constexpr std::array<std::uint8_t, 64> kPackGroups = [] {
    std::array<std::uint8_t, 64> table{};
    for (int j = 0; j < 48; ++j) table[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(j / 3 * 4 + 2 - j % 3);
    return table;
}();

// Decodes whole steps of 64 letters of either alphabet; stops at the first step holding anything
// else. Returns the letters consumed; `out` advances by three bytes per four letters and nothing
// is written past them.
KV_AVX512_PERMUTES std::size_t decode_avx512(const unsigned char* in, std::size_t size, std::uint8_t*& out) {
    const __m512i low_values = _mm512_loadu_si512(kVectorValues.data());
    const __m512i high_values = _mm512_loadu_si512(kVectorValues.data() + 64);
    const __m512i pack = _mm512_loadu_si512(kPackGroups.data());
    constexpr __mmask64 kStepBytes = (__mmask64{1} << 48) - 1;
    std::size_t done = 0;
    while (size - done >= 64) {
        const __m512i letters = _mm512_loadu_si512(in + done);
        const __m512i values = _mm512_permutex2var_epi8(low_values, letters, high_values);
        // Codes above 127 index the tables by their low seven bits, so their own high bit counts too.
        if (_mm512_movepi8_mask(_mm512_or_si512(values, letters)) != 0) break;
        // Four 6-bit values per 32-bit group become three bytes, packed into 48 bytes.
        const __m512i pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
        const __m512i groups = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
        _mm512_mask_storeu_epi8(out, kStepBytes, _mm512_maskz_permutexvar_epi8(~__mmask64{0}, pack, groups));
        out += 48;
        done += 64;
    }
    return done;
}

// Encodes whole steps of 24 bytes while 28 can be read; returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t size, char* out) {
    // Each lane takes 12 bytes as four groups of three, every group spread over four bytes.
    const __m256i spread =
        _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9,
                         11, 10);
    // Offsets from a letter's 6-bit value to its ASCII code, by value class.
    const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                             'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    std::size_t done = 0;
    while (size - done >= 28) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
        __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        // Move the four 6-bit fields of every 32-bit group into its four bytes.
        const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
        const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
        const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
        const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(t1, t3);
        // Class 0: a-z, 1-10: digits, 11: '+', 12: '/', 13: A-Z.
        __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
        index = _mm256_or_si256(index, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i letters = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, index), values);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), letters);
        out += 32;
        done += 24;
    }
    return done;
}

// Decodes whole steps of 32 letters of the alphabet (either form of the last two) while the
// output has 8 bytes of room past each step; stops at the first step holding anything else.
// Returns the letters consumed; `out` advances by three bytes per four letters.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* in, std::size_t size,
                                                        std::uint8_t*& out) {
    const __m256i low_classes = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                                 0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i high_classes = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                                  0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                                  0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                          10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    std::size_t done = 0;
    while (size - done >= 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
        // URL-safe letters become their standard twins first.
        v = _mm256_blendv_epi8(v, _mm256_set1_epi8('+'), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('-')));
        v = _mm256_blendv_epi8(v, _mm256_set1_epi8('/'), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('_')));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
        const __m256i low = _mm256_and_si256(v, nibble);
        const __m256i low_class = _mm256_shuffle_epi8(low_classes, low);
        const __m256i high_class = _mm256_shuffle_epi8(high_classes, high);
        if (!_mm256_testz_si256(low_class, high_class)) break;
        const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
        v = _mm256_add_epi8(v, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(slash, high)));
        // Four 6-bit values per 32-bit group become three bytes, packed into 24 bytes.
        const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack),
                                                           _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
        out += 24;
        done += 32;
    }
    return done;
}

#endif

}  // namespace

void base64_encode_into(std::span<const std::uint8_t> bytes, char* o) {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (bytes.size() >= 48 && has_avx512_permutes()) {
        i = encode_avx512(bytes.data(), bytes.size(), o);
        o += i / 3 * 4;
    } else if (bytes.size() >= 28 && has_avx2()) {
        i = encode_avx2(bytes.data(), bytes.size(), o);
        o += i / 3 * 4;
    }
#endif
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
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
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out(base64_encoded_length(bytes.size()), '\0');
    base64_encode_into(bytes, out.data());
    return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    Bytes out;
    KV_TRY(base64_decode_into(text, out));
    return out;
}

namespace {

// Room for `kept` bytes already decoded, then `letters` more and the last vector step's 8 spare
// bytes; the vector is cut to size at the end. Only room beyond what `out` holds is cleared as it
// grows, and nothing but the kept bytes is moved.
void make_decode_room(std::size_t kept, std::size_t letters, Bytes& out) {
    const std::size_t room = kept + letters / 4 * 3 + 16;
    if (out.capacity() < room && kept == 0) out.clear();
    if (out.size() < room) out.resize(room);
}

// Whole groups of four plain letters from `p`, as long as they come: the letters read.
std::size_t decode_groups(const unsigned char* p, const unsigned char* end, std::uint8_t*& o) {
    const unsigned char* const start = p;
#if defined(__x86_64__)
    if (end - p >= 64 && has_avx512_permutes()) p += decode_avx512(p, static_cast<std::size_t>(end - p), o);
    if (end - p >= 32 && has_avx2()) p += decode_avx2(p, static_cast<std::size_t>(end - p), o);
#endif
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
    return static_cast<std::size_t>(p - start);
}

}  // namespace

std::expected<void, std::string> base64_decode_into(std::string_view text, Bytes& out) {
    return base64_decode_rest(text, 0, out);
}

std::size_t base64_decode_leading(std::string_view text, Bytes& out) {
    make_decode_room(0, text.size(), out);
    std::uint8_t* o = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return decode_groups(p, p + text.size(), o);
}

std::expected<void, std::string> base64_decode_rest(std::string_view text, std::size_t done, Bytes& out) {
    make_decode_room(done / 4 * 3, text.size(), out);
    std::uint8_t* o = out.data() + done / 4 * 3;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    // Whole groups of four plain letters first, as long as they come; the rest letter by letter.
    // A letter-by-letter stretch hands back to the group loop once it is at a byte boundary again.
    std::uint32_t bits = 0;
    int pending = 0;
    while (p != end) {
        if (pending == 0) {
            p += decode_groups(p, end, o);
            if (p == end) break;
        }
        const signed char v = kDecode[*p++];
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
    return {};
}

}  // namespace qvproto
