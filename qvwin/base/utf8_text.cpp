/*
 * Decodes, repairs, measures and changes the case of UTF-8 text. Apart from the ASCII shortcut in
 * unicode_lower, text is read through decode_one, which turns invalid bytes into U+FFFD, and
 * non-ASCII results are written through encode, so damaged input still gives well-formed output.
 * Case changes try the mappings that yield several characters first and then the one-to-one
 * mappings of a C.UTF-8 locale. That locale is the only shared state; where it cannot be created,
 * one-to-one mappings work for ASCII alone.
 */
#include "qvwin/base/utf8_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace qvwin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; advances i. Invalid input gives U+FFFD for one byte.
char32_t decode_one(std::string_view text, std::size_t& i) {
    // The cast matters where char is signed: a byte such as 0xE4 would otherwise be negative and
    // fail the range tests.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t n = 0;
    char32_t cp = 0;
    // Smallest value that needs this sequence length; anything below it is an overlong form and is
    // refused after decoding.
    char32_t min = 0;
    // The lead byte's high bits give n, the number of continuation bytes, and its remaining bits
    // start the value. Stray continuation bytes (0x80 to 0xBF) and 0xF8 upwards match no case.
    if ((c & 0xE0) == 0xC0) {
        n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 3, cp = c & 0x07, min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // The last continuation byte would sit at i + n, which must lie inside the text. For E4 B8
    // alone, 0 + 2 >= 2, so E4 gives one U+FFFD and B8, read next as a lead byte, gives another.
    if (i + n >= text.size()) {
        ++i;
        return kReplacement;
    }
    for (std::size_t k = 1; k <= n; ++k) {
        // Only the lead byte is skipped, so the byte that broke the sequence is read afresh: C3
        // followed by 'A' gives U+FFFD and then 'A'.
        if ((b(i + k) & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms (C0 80 gives 0, below 0x80), values past the Unicode range (F4 90 80
    // 80 gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += n + 1;
    return cp;
}

std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    // A code point takes at least one byte, so the byte count is always enough room.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(decode_one(text, i));
    return out;
}

// Appends cp in its shortest form, for example U+03B1 as CE B1. Nothing is checked here: cp must
// be a valid code point, which decode_one guarantees for what it returns.
void encode(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

locale_t utf8_locale() {
    // Created once, on first use, and kept for the life of the process. It leaves the program's
    // own locale alone, so results do not depend on the user's settings. Null on failure, which
    // callers must test before use.
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

char32_t simple_lower(char32_t cp) {
    // ASCII needs no locale, so it still works when none could be created; other characters then
    // come back unchanged.
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    locale_t loc = utf8_locale();
    if (loc == static_cast<locale_t>(nullptr)) return cp;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
}

char32_t simple_upper(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    locale_t loc = utf8_locale();
    if (loc == static_cast<locale_t>(nullptr)) return cp;
    return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), loc));
}

// The upper-case mappings that give more than one character.
std::u32string_view special_upper(char32_t cp) {
    switch (cp) {
        case 0xDF: return U"SS";
        case 0xFB00: return U"FF";
        case 0xFB01: return U"FI";
        case 0xFB02: return U"FL";
        case 0xFB03: return U"FFI";
        case 0xFB04: return U"FFL";
        case 0xFB05:
        case 0xFB06: return U"ST";
        case 0x149: return U"\u02BCN";
        default: return {};
    }
}

// The case foldings that give more than one character, in code point order (Greek letters with
// a subscript iota from U+1F80 to U+1FAF are computed).
struct FullFold {
    char32_t from;
    std::u32string_view to;
};
// Must stay sorted by `from`, since append_full_fold searches it by halves; an entry out of order
// could make lookups miss.
constexpr FullFold kFullFolds[] = {
    {0xDF, U"ss"}, {0x130, U"i\u0307"}, {0x149, U"\u02BCn"}, {0x1F0, U"j\u030C"},
    {0x390, U"\u03B9\u0308\u0301"}, {0x3B0, U"\u03C5\u0308\u0301"}, {0x587, U"\u0565\u0582"},
    {0x1E96, U"h\u0331"}, {0x1E97, U"t\u0308"}, {0x1E98, U"w\u030A"}, {0x1E99, U"y\u030A"},
    {0x1E9A, U"a\u02BE"}, {0x1E9E, U"ss"}, {0x1F50, U"\u03C5\u0313"},
    {0x1F52, U"\u03C5\u0313\u0300"}, {0x1F54, U"\u03C5\u0313\u0301"},
    {0x1F56, U"\u03C5\u0313\u0342"}, {0x1FB2, U"\u1F70\u03B9"}, {0x1FB3, U"\u03B1\u03B9"},
    {0x1FB4, U"\u03AC\u03B9"}, {0x1FB6, U"\u03B1\u0342"}, {0x1FB7, U"\u03B1\u0342\u03B9"},
    {0x1FBC, U"\u03B1\u03B9"}, {0x1FC2, U"\u1F74\u03B9"}, {0x1FC3, U"\u03B7\u03B9"},
    {0x1FC4, U"\u03AE\u03B9"}, {0x1FC6, U"\u03B7\u0342"}, {0x1FC7, U"\u03B7\u0342\u03B9"},
    {0x1FCC, U"\u03B7\u03B9"}, {0x1FD2, U"\u03B9\u0308\u0300"}, {0x1FD3, U"\u03B9\u0308\u0301"},
    {0x1FD6, U"\u03B9\u0342"}, {0x1FD7, U"\u03B9\u0308\u0342"}, {0x1FE2, U"\u03C5\u0308\u0300"},
    {0x1FE3, U"\u03C5\u0308\u0301"}, {0x1FE4, U"\u03C1\u0313"}, {0x1FE6, U"\u03C5\u0342"},
    {0x1FE7, U"\u03C5\u0308\u0342"}, {0x1FF2, U"\u1F7C\u03B9"}, {0x1FF3, U"\u03C9\u03B9"},
    {0x1FF4, U"\u03CE\u03B9"}, {0x1FF6, U"\u03C9\u0342"}, {0x1FF7, U"\u03C9\u0342\u03B9"},
    {0x1FFC, U"\u03C9\u03B9"}, {0xFB00, U"ff"}, {0xFB01, U"fi"}, {0xFB02, U"fl"}, {0xFB03, U"ffi"},
    {0xFB04, U"ffl"}, {0xFB05, U"st"}, {0xFB06, U"st"}, {0xFB13, U"\u0574\u0576"},
    {0xFB14, U"\u0574\u0565"}, {0xFB15, U"\u0574\u056B"}, {0xFB16, U"\u057E\u0576"},
    {0xFB17, U"\u0574\u056D"},
};

// Returns false with `out` untouched when cp has no multi-character folding, so the caller can
// then append its own choice.
bool append_full_fold(std::string& out, char32_t cp) {
    if (cp >= 0x1F80 && cp <= 0x1FAF) {
        constexpr char32_t kBases[] = {0x1F00, 0x1F20, 0x1F60};
        // The range is three blocks of 16, one per base letter, each holding eight small forms and
        // then eight capitals. Dividing picks the block and `& 7` merges both halves: U+1F9B is
        // offset 0x1B, so block 1 and index 3 give U+1F23, followed by the iota.
        encode(out, kBases[(cp - 0x1F80) / 16] + (cp & 7));
        encode(out, 0x3B9);
        return true;
    }
    const FullFold* fold = std::lower_bound(
        std::begin(kFullFolds), std::end(kFullFolds), cp,
        [](const FullFold& entry, char32_t wanted) { return entry.from < wanted; });
    if (fold == std::end(kFullFolds) || fold->from != cp) return false;
    for (char32_t c : fold->to) encode(out, c);
    return true;
}

bool is_cased(char32_t cp) {
    locale_t loc = utf8_locale();
    // Setting bit 0x20 turns A-Z into a-z, so one range test covers both cases.
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    if (loc == static_cast<locale_t>(nullptr)) return false;
    auto w = static_cast<wint_t>(cp);
    // A character counts as cased when either mapping changes it; digits, spaces and punctuation
    // do not.
    return ::towlower_l(w, loc) != w || ::towupper_l(w, loc) != w;
}

}  // namespace

// Valid text comes back byte for byte. Each rejected byte grows to the three bytes of U+FFFD, so
// the result can outgrow the reserved size.
std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) encode(out, decode_one(text, i));
    return out;
}

// Needs i < text.size(), as the first byte is read without a check; i always moves on by at least
// one, so a loop over the text ends.
char32_t next_code_point(std::string_view text, std::size_t& i) { return decode_one(text, i); }

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    // Code points from 0x10000 take a surrogate pair: 'a' followed by U+1F600 counts 1 + 2 = 3. A
    // rejected byte counts as one unit.
    for (std::size_t i = 0; i < text.size();) units += decode_one(text, i) >= 0x10000 ? 2 : 1;
    return units;
}

std::string unicode_lower(std::string_view text) {
    // Most names are ASCII, whose only change is A-Z.
    const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    if (std::all_of(text.begin(), text.end(), ascii)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    // Decoded in full first, because the sigma rule looks at the characters on both sides.
    auto cps = decode(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t cp = cps[i];
        if (cp == 0x130) {  // capital I with dot above lowers to i and a combining dot
            encode(out, 'i');
            encode(out, 0x307);
        } else if (cp == 0x3A3) {  // capital sigma: final form at the end of a word
            // In ΟΔΟΣ the last sigma follows a letter with none after it and becomes ς (0x3C2); a
            // sigma alone, or before another letter, becomes σ (0x3C3).
            bool after_cased = i > 0 && is_cased(cps[i - 1]);
            bool before_cased = i + 1 < cps.size() && is_cased(cps[i + 1]);
            encode(out, after_cased && !before_cased ? 0x3C2 : 0x3C3);
        } else {
            encode(out, simple_lower(cp));
        }
    }
    return out;
}

// Builds a key for comparing without case, not for display: "Straße" and "STRASSE" both give
// "strasse".
std::string unicode_fold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = decode_one(text, i);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
            continue;
        }
        if (append_full_fold(out, cp)) continue;
        // Through the upper case, so that letters NTFS upper-cases alike (both sigmas, the long
        // s, the micro sign) meet as well.
        char32_t simple = simple_lower(simple_upper(cp));
        // The simple result may itself have a multi-character folding, so the table is asked once
        // more before it is written as it stands.
        if (!append_full_fold(out, simple)) encode(out, simple);
    }
    return out;
}

std::string unicode_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = decode_one(text, i);
        // Asked first because the locale maps one character to one and cannot turn ß into SS.
        std::u32string_view many = special_upper(cp);
        if (many.empty()) {
            encode(out, simple_upper(cp));
        } else {
            for (char32_t c : many) encode(out, c);
        }
    }
    return out;
}

}  // namespace qvwin
