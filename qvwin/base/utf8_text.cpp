#include "qvwin/base/utf8_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <vector>

namespace qvwin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i]; advances i. Invalid input gives U+FFFD for one byte.
char32_t decode_one(std::string_view text, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    std::size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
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
    if (i + n >= text.size()) {
        ++i;
        return kReplacement;
    }
    for (std::size_t k = 1; k <= n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += n + 1;
    return cp;
}

std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(decode_one(text, i));
    return out;
}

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
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

char32_t simple_lower(char32_t cp) {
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

bool is_cased(char32_t cp) {
    locale_t loc = utf8_locale();
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    if (loc == static_cast<locale_t>(nullptr)) return false;
    auto w = static_cast<wint_t>(cp);
    return ::towlower_l(w, loc) != w || ::towupper_l(w, loc) != w;
}

}  // namespace

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) encode(out, decode_one(text, i));
    return out;
}

char32_t next_code_point(std::string_view text, std::size_t& i) { return decode_one(text, i); }

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) units += decode_one(text, i) >= 0x10000 ? 2 : 1;
    return units;
}

std::string unicode_lower(std::string_view text) {
    auto cps = decode(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t cp = cps[i];
        if (cp == 0x130) {  // capital I with dot above lowers to i and a combining dot
            encode(out, 'i');
            encode(out, 0x307);
        } else if (cp == 0x3A3) {  // capital sigma: final form at the end of a word
            bool after_cased = i > 0 && is_cased(cps[i - 1]);
            bool before_cased = i + 1 < cps.size() && is_cased(cps[i + 1]);
            encode(out, after_cased && !before_cased ? 0x3C2 : 0x3C3);
        } else {
            encode(out, simple_lower(cp));
        }
    }
    return out;
}

std::string unicode_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = decode_one(text, i);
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
