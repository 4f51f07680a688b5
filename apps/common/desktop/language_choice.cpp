/*
 * Settles which interface language is in force and keeps it as an index into kLanguages in the
 * shared current_language. At start init_language tries a code from the command line or
 * environment; one that maps to an index wins and sets language_forced, otherwise the saved
 * setting decides, and after it the locale. The settings list works with rows one higher than the
 * index, row 0 standing for the system's language.
 */
#include "apps/common/desktop/language_choice.hpp"

#include <algorithm>
#include <cstdlib>

#include "apps/common/desktop/settings.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "qvproto/utf8.hpp"

namespace apps {
namespace {

constexpr std::string_view kHelpSiteRoot = "https://help.kestrelvane.com/";
constexpr std::string_view kMainSiteRoot = "https://www.kestrelvane.com/";

// Missing, empty and "auto" all follow the system.
bool follows_system(const std::optional<std::string>& setting) {
    return !setting || setting->empty() || ascii_iequals(*setting, "auto");
}

}  // namespace

std::optional<std::string> select_language(std::span<const std::string> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The first "--lang" decides: as the last argument, without a value, it gives nothing, and
        // the environment is not asked either.
        if (args[i] == "--lang") {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
        if (args[i].starts_with("--lang=")) return args[i].substr(7);
    }
    const char* env = std::getenv("KESTRELVANE_LANG");
    if (env == nullptr) return std::nullopt;
    std::string_view value = env;
    if (qvproto::check_utf8(value) || trim_ascii_space(value).empty()) return std::nullopt;
    return std::string(value);
}

std::optional<std::size_t> language_index_for_code(std::string_view code) {
    std::string n = ascii_lower(trim_ascii_space(code));
    std::replace(n.begin(), n.end(), '_', '-');
    if (n.empty()) return std::nullopt;
    // Traditional Chinese has to be picked out first, because the test for "zh" below sends the
    // remaining codes to index 0: "zh_TW" becomes "zh-tw" and gives 1, "zh-CN" gives 0.
    if (n.starts_with("zh-hant")) return 1;
    if (n == "zh-tw" || n == "zh-hk" || n == "zh-mo" || n == "zht" || n == "cht") return 1;
    if (n == "chs" || (n.size() >= 2 && n.starts_with("zh"))) return 0;
    // Only the part before the first hyphen counts, so "pt-BR" is looked up as "pt" and gives 8; a
    // three-letter code such as "eng" is refused.
    std::string_view primary = std::string_view(n).substr(0, n.find('-'));
    if (primary.size() != 2) return std::nullopt;
    struct Row {
        std::string_view primary;
        std::size_t index;
    };
    // The numbers are positions in kLanguages and must move with it. "jp", "kr" and "in" are
    // accepted as second spellings of "ja", "ko" and "id".
    static constexpr Row kPrimary[] = {{"en", 2},  {"ja", 3},  {"jp", 3},  {"ko", 4},  {"kr", 4},
                                       {"de", 5},  {"fr", 6},  {"es", 7},  {"pt", 8},  {"ru", 9},
                                       {"it", 10}, {"nl", 11}, {"pl", 12}, {"tr", 13}, {"id", 14},
                                       {"in", 14}, {"vi", 15}};
    for (const Row& row : kPrimary) {
        if (row.primary == primary) return row.index;
    }
    return std::nullopt;
}

std::size_t locale_language() {
    // The user's default locale name, as POSIX spells it: "zh_TW.UTF-8", "de_DE@euro".
    std::string name;
    // The first variable that is not empty decides alone, even if its value does not map: with
    // LC_ALL=C and LANG=de_DE the result is 2, not 5.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(var);
        if (value != nullptr && *value != '\0') {
            name = value;
            break;
        }
    }
    name = name.substr(0, name.find_first_of(".@"));
    if (name.size() < 1) return 2;
    return language_index_for_code(name).value_or(2);
}

void apply_language_setting() {
    std::optional<std::string> setting = read_setting_text(kLanguageSetting);
    std::size_t index = 0;
    if (follows_system(setting)) {
        index = locale_language();
    } else {
        // A saved code that maps to nothing is treated like "auto"; read_language_setting likewise
        // gives row 0 for it.
        index = language_index_for_code(*setting).value_or(locale_language());
    }
    current_language.exchange(static_cast<unsigned>(index));
}

void init_language(std::span<const std::string> args) {
    if (std::optional<std::string> code = select_language(args)) {
        if (std::optional<std::size_t> index = language_index_for_code(*code)) {
            language_forced.exchange(true);
            current_language.exchange(static_cast<unsigned>(*index));
            return;
        }
    }
    apply_language_setting();
}

std::size_t read_language_setting() {
    // A forced language is shown as the chosen row although the saved setting may say otherwise,
    // until save_language clears the flag.
    if (language_forced.load()) return current_language.load() + 1;
    std::optional<std::string> setting = read_setting_text(kLanguageSetting);
    if (follows_system(setting)) return 0;
    std::optional<std::size_t> index = language_index_for_code(*setting);
    return index ? *index + 1 : 0;
}

void save_language(std::size_t choice) {
    language_forced.exchange(false);
    // Row 0 and a row past the end both save "auto"; row 3 saves the code of kLanguages[2] and
    // makes index 2 current.
    if (choice >= 1 && choice <= kLanguageCount) {
        // A failed write still changes the language in memory.
        (void)save_setting_text(kLanguageSetting, kLanguages[choice - 1].code);
        current_language.exchange(static_cast<unsigned>(choice - 1));
    } else {
        (void)save_setting_text(kLanguageSetting, "auto");
        current_language.exchange(static_cast<unsigned>(locale_language()));
    }
    // The tray program that hears of language changes does not exist on this platform.
}

std::vector<std::string> language_choices() {
    std::vector<std::string> choices;
    choices.reserve(kLanguageCount + 1);
    choices.emplace_back(tr("跟随系统"));
    for (const LanguageInfo& language : kLanguages) choices.emplace_back(language.native_name);
    return choices;
}

std::string help_page_url(std::string_view page) {
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    std::string url(kHelpSiteRoot);
    url += current_language_info().web_path;
    url += page;
    return url;
}

std::string privacy_policy_url() {
    std::size_t index = std::min<std::size_t>(current_language.load(), kLanguageCount - 1);
    const LanguageInfo& language = kLanguages[index];
    std::string url(kMainSiteRoot);
    // From index 2 on, a language whose site code is "en" gets the address without a language
    // segment; indexes 0 and 1 keep theirs in any case.
    if (index >= 2 && language.site_code == "en") return url + "support/article/privacyPolicy";
    url += language.site_code;
    return url + "/support/article/privacyPolicy";
}

}  // namespace apps
