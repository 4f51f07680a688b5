/*
 * Turns a source text into the current language's text in two steps: tr finds the template by
 * binary search in that language's sorted table, then fill_placeholders puts in the arguments,
 * which are already strings by then. A text without a translation falls back to itself, so callers
 * of tr have no failure to handle. The language index is a shared atomic that tr and the plural
 * choice each load for themselves.
 */
#include "apps/common/text/translation.hpp"

#include <algorithm>

#include "apps/common/text/plural_forms.hpp"
#include "apps/common/text/text_helpers.hpp"

namespace apps {

std::atomic<unsigned> current_language{0};
std::atomic<bool> language_forced{false};

const LanguageInfo& current_language_info() {
    return kLanguages[std::min<std::size_t>(current_language.load(), kLanguageCount - 1)];
}

std::optional<std::string_view> translate(std::size_t language, std::string_view text) {
    if (language < 1 || language >= kLanguageCount) return std::nullopt;
    std::span<const TranslationPair> table = translation_table(language);
    if (table.empty()) return std::nullopt;
    // std::string_view compares bytes as unsigned, the shorter text first.
    std::size_t size = table.size();
    // If the text is in the table, it lies within the size entries that start at base. Each round
    // drops half of them, rounded down: with 5 entries size goes 5, 3, 2, 1, so mid stays inside
    // the table.
    std::size_t base = 0;
    while (size > 1) {
        std::size_t half = size / 2;
        std::size_t mid = base + half;
        if (table[mid].source <= text) base = mid;
        size -= half;
    }
    // The search ends on one entry even without a match, and base stays 0 when the text sorts
    // before the whole table, so equality still has to be tested.
    if (table[base].source == text) return table[base].text;
    return std::nullopt;
}

std::string_view tr(std::string_view text) {
    unsigned language = current_language.load();
    if (text.empty() || language == 0) return text;
    // The result views either the table or the caller's own text, so a temporary passed in must
    // not be gone before the result is used.
    return translate(language, text).value_or(text);
}

std::string display_text(double value) {
    char buffer[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same double,
    // with a point in any locale: 0.5 gives "0.5" and 3.0 gives "3".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return {};
    return std::string(buffer, end);
}

namespace {

// An explicit index: digits with one optional leading "+", within 64 bits.
std::optional<std::size_t> placeholder_index(std::string_view name) {
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    // Where size_t is narrower than 64 bits, the cast would wrap a huge index round to some other
    // argument.
    if (value > SIZE_MAX) return std::nullopt;
    return static_cast<std::size_t>(value);
}

// "{0|file|files}": the form of the current language's plural rule for the count argument 0
// shows; an argument without a count takes the last form.
std::optional<std::string_view> plural_form(std::string_view selector,
                                             std::span<const std::string> args) {
    const std::size_t bar = selector.find('|');
    std::optional<std::size_t> index = placeholder_index(trim_ascii_space(selector.substr(0, bar)));
    if (!index || *index >= args.size()) return std::nullopt;
    std::vector<std::string_view> forms;
    // The caller has already found a '|' in the selector, so bar is a real position here. Empty
    // forms are kept: "0||s" has the forms "" and "s".
    std::string_view rest = selector.substr(bar + 1);
    for (std::size_t next = rest.find('|'); next != std::string_view::npos; next = rest.find('|')) {
        forms.push_back(rest.substr(0, next));
        rest.remove_prefix(next + 1);
    }
    forms.push_back(rest);
    const std::optional<std::uint64_t> count = count_shown(args[*index]);
    if (!count) return forms.back();
    const std::size_t form = plural_form_index(current_language.load(), *count);
    // The rule may ask for more forms than the template offers; index 2 with two forms becomes 1.
    // The list has at least one entry, as the text after the last '|' is pushed even when empty.
    return forms[std::min(form, forms.size() - 1)];
}

}  // namespace

std::string fill_placeholders(std::string_view templ, std::span<const std::string> args) {
    std::string out;
    out.reserve(templ.size() + 16);
    // Counts only the empty placeholders, apart from explicit indexes: with the arguments a and b,
    // "{1}{}{}" gives "bab".
    std::size_t automatic = 0;
    std::size_t i = 0;
    while (i < templ.size()) {
        char c = templ[i];
        // Doubled braces are tested before placeholders, so "{{0}}" gives the plain text "{0}" and
        // not an argument.
        if (c == '{' && i + 1 < templ.size() && templ[i + 1] == '{') {
            out.push_back('{');
            i += 2;
            continue;
        }
        if (c == '}' && i + 1 < templ.size() && templ[i + 1] == '}') {
            out.push_back('}');
            i += 2;
            continue;
        }
        if (c == '{') {
            std::size_t close = templ.find('}', i + 1);
            if (close != std::string_view::npos) {
                std::string_view name = trim_ascii_space(templ.substr(i + 1, close - i - 1));
                if (name.find('|') != std::string_view::npos) {
                    if (std::optional<std::string_view> form = plural_form(name, args)) {
                        out += *form;
                        i = close + 1;
                        continue;
                    }
                }
                // A plural selector that gave no form also gets here; its '|' makes
                // placeholder_index fail, so it ends up copied as text.
                std::optional<std::size_t> index;
                if (name.empty()) {
                    index = automatic++;
                } else {
                    index = placeholder_index(name);
                }
                if (index && *index < args.size()) {
                    // Written once: an argument holding "{1}" is never filled again.
                    out += args[*index];
                    i = close + 1;
                    continue;
                }
            }
        }
        // Takes ordinary bytes and any '{' that opens no usable placeholder. Just this one byte is
        // copied and the scan goes on behind it, so "{x}" stays as written, as does "{7}" with two
        // arguments.
        out.push_back(c);
        ++i;
    }
    return out;
}

}  // namespace apps
