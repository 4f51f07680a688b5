/*
 * Holds the single table of languages that the rest of the text code addresses by position; the
 * plural rules, for one, look up a row's code here.
 */
#include "apps/common/text/languages.hpp"

namespace apps {

// Row order is part of the contract: index 2 is en, 5 is de and 9 is ru, so a moved row changes
// what a stored index means.
const std::array<LanguageInfo, kLanguageCount> kLanguages = {{
    {"zh-CN", "简体中文", "Microsoft YaHei UI", "zh-cn", ""},
    {"zh-Hant", "繁體中文", "Microsoft JhengHei UI", "zh-tw", "zh-hant/"},
    {"en", "English", "Segoe UI", "en", "en/"},
    {"ja", "日本語", "Yu Gothic UI", "jp", "ja/"},
    {"ko", "한국어", "Malgun Gothic", "kr", "ko/"},
    {"de", "Deutsch", "Segoe UI", "de", "de/"},
    {"fr", "Français", "Segoe UI", "fr", "fr/"},
    {"es", "Español", "Segoe UI", "es", "es/"},
    {"pt-BR", "Português (Brasil)", "Segoe UI", "pt", "pt-br/"},
    {"ru", "Русский", "Segoe UI", "ru", "ru/"},
    {"it", "Italiano", "Segoe UI", "it", "it/"},
    {"nl", "Nederlands", "Segoe UI", "en", "nl/"},
    {"pl", "Polski", "Segoe UI", "en", "pl/"},
    {"tr", "Türkçe", "Segoe UI", "en", "tr/"},
    {"id", "Bahasa Indonesia", "Segoe UI", "en", "id/"},
    {"vi", "Tiếng Việt", "Segoe UI", "en", "vi/"},
}};

}  // namespace apps
