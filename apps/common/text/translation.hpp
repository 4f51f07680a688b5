// The run-time lookup of user texts: every text is written in Simplified Chinese where it is
// used and looked up in the current language's table; templates fill "{0}"-style placeholders.
#pragma once

#include <array>
#include <atomic>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/text/languages.hpp"

namespace apps {

// The language index; 0 until the language is chosen at start.
extern std::atomic<unsigned> current_language;
// Set when the command line or the environment chose the language.
extern std::atomic<bool> language_forced;
// The current language's row of the table (the index capped at 15).
const LanguageInfo& current_language_info();

// One pair of a translation table (sorted by source, byte order, unique).
struct TranslationPair {
    std::string_view source;
    std::string_view text;
};
// Built from translations/*.tsv at build time; empty for 0 and above 15.
std::span<const TranslationPair> translation_table(std::size_t language);
// The keys a table leaves out because their translation is the source itself.
std::span<const std::string_view> translation_same_as_source(std::size_t language);

std::optional<std::string_view> translate(std::size_t language, std::string_view text);
std::string_view tr(std::string_view text);

// The fill step alone: placeholders of the template replaced by the arguments.
std::string fill_placeholders(std::string_view templ, std::span<const std::string> args);

// The plain display form of one template argument.
inline std::string display_text(std::string_view text) {
    return std::string(text);
}
inline std::string display_text(const char* text) {
    return std::string(text);
}
inline std::string display_text(const std::string& text) {
    return text;
}
template <std::integral T>
std::string display_text(T value) {
    return std::to_string(value);
}
std::string display_text(double value);

template <typename... Args>
std::string format_translated(std::string_view templ, const Args&... args) {
    std::vector<std::string> texts;
    texts.reserve(sizeof...(Args));
    (texts.push_back(display_text(args)), ...);
    return fill_placeholders(tr(templ), texts);
}

}  // namespace apps
