/*
 * Chooses which noun form of a translation goes with a count. A language's code in kLanguages
 * selects a rule, and that rule decides both how many forms there are and which one a count takes,
 * so the two switches have to agree. The count is read back from the text already formatted for
 * display.
 */
#include "apps/common/text/plural_forms.hpp"

#include "apps/common/text/languages.hpp"

namespace apps {

namespace {

enum class PluralRule {
    None,           // one form: zh-Hant, ja, ko, tr, id, vi (and the source)
    OneOther,       // 1 | other: en, de, es, it, nl
    ZeroOneOther,   // 0 and 1 | other: fr, pt-BR
    EastSlavic,     // 1, 21 | 2-4, 22-24 | other: ru
    Polish,         // 1 | 2-4, 22-24 | other: pl
};

PluralRule rule_of(std::size_t language) {
    // This check guards the table access below; an index past the end gets one form, number 0.
    if (language >= kLanguageCount) return PluralRule::None;
    const std::string_view code = kLanguages[language].code;
    if (code == "en" || code == "de" || code == "es" || code == "it" || code == "nl")
        return PluralRule::OneOther;
    if (code == "fr" || code == "pt-BR") return PluralRule::ZeroOneOther;
    if (code == "ru") return PluralRule::EastSlavic;
    if (code == "pl") return PluralRule::Polish;
    // zh-CN and the other codes not named above end here.
    return PluralRule::None;
}

// The last digit decides unless the last two are 12 to 14: 22 and 102 pass, while 112 ends in 12
// and does not.
bool few_ending(std::uint64_t n) {
    return n % 10 >= 2 && n % 10 <= 4 && !(n % 100 >= 12 && n % 100 <= 14);
}

}  // namespace

std::size_t plural_form_count(std::size_t language) {
    switch (rule_of(language)) {
        case PluralRule::None:
            return 1;
        case PluralRule::OneOther:
        case PluralRule::ZeroOneOther:
            return 2;
        case PluralRule::EastSlavic:
        case PluralRule::Polish:
            return 3;
    }
    return 1;
}

std::size_t plural_form_index(std::size_t language, std::uint64_t n) {
    switch (rule_of(language)) {
        case PluralRule::None:
            return 0;
        case PluralRule::OneOther:
            return n == 1 ? 0 : 1;
        case PluralRule::ZeroOneOther:
            return n <= 1 ? 0 : 1;
        case PluralRule::EastSlavic:
            // 21 and 101 take the first form; 11 and 111 are held back by their last two digits
            // and go on to the last form.
            if (n % 10 == 1 && n % 100 != 11) return 0;
            return few_ending(n) ? 1 : 2;
        case PluralRule::Polish:
            // Only 1 itself takes the first form here; 21 falls through to the last one.
            if (n == 1) return 0;
            return few_ending(n) ? 1 : 2;
    }
    return 0;
}

// Reads "1,001" as 1001. In "3 files" the space is followed by a letter, so reading stops at 3.
std::optional<std::uint64_t> count_shown(std::string_view argument) {
    std::uint64_t value = 0;
    bool any = false;
    std::size_t i = 0;
    while (i < argument.size()) {
        const char c = argument[i];
        if (c >= '0' && c <= '9') {
            // Counts past 64 bits all take the language's "many" form alike.
            if (value < UINT64_MAX / 10) value = value * 10 + static_cast<std::uint64_t>(c - '0');
            any = true;
            ++i;
            continue;
        }
        // A group separator counts only between digits: ",", ".", "'", space, and the
        // no-break spaces U+00A0 and U+202F.
        std::size_t width = 0;
        if (c == ',' || c == '.' || c == '\'' || c == ' ') width = 1;
        else if (argument.substr(i, 2) == "\xC2\xA0") width = 2;
        else if (argument.substr(i, 3) == "\xE2\x80\xAF") width = 3;
        // A separator before the first digit or at the very end stops the loop; the length check
        // also keeps the look at the next character inside the text.
        if (!any || width == 0 || i + width >= argument.size()) break;
        const char next = argument[i + width];
        if (next < '0' || next > '9') break;
        i += width;
    }
    if (!any) return std::nullopt;
    return value;
}

}  // namespace apps
