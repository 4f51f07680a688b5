// The lookup, the fill step, and the tables against every text the code looks up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "apps/common/text/plural_forms.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/common/tests/language_guard.hpp"

namespace apps {
namespace {

TEST(Translation, LookupByLanguage) {
    LanguageGuard guard;
    current_language = 0;
    EXPECT_EQ(tr("停止文件"), "停止文件");
    current_language = 2;
    EXPECT_EQ(tr(""), "");
    EXPECT_EQ(tr("跟随系统"), "Follow system");
    EXPECT_EQ(tr("no such text"), "no such text");
    current_language = 1;
    EXPECT_EQ(tr("跟随系统"), "跟隨系統");
    // Left out of the zh-Hant table: the source comes back.
    EXPECT_EQ(tr("{0} 秒"), "{0} 秒");
    current_language = 5;
    EXPECT_EQ(tr("跟随系统"), "Systemsprache folgen");
    EXPECT_EQ(format_translated("{0} 分 {1} 秒", 3, 7), "3 Min. 7 Sek.");
    current_language = 3;
    EXPECT_EQ(tr("跟随系统"), "システムに従う");

    EXPECT_FALSE(translate(0, "跟随系统"));
    EXPECT_FALSE(translate(16, "跟随系统"));
    EXPECT_EQ(translate(2, "{0} 分 {1} 秒"), "{0}m {1}s");
    EXPECT_EQ(translate(2, "健康 — 可直接只读浏览"), "Healthy – safe to browse directly");
    // Byte-exact: no trimming.
    EXPECT_FALSE(translate(2, " 跟随系统"));
    EXPECT_FALSE(translate(2, "跟随系统 "));
}

TEST(Translation, FillStep) {
    std::vector<std::string> two = {"a", "b"};
    struct Case {
        std::string_view templ;
        std::string_view out;
    };
    const Case cases[] = {
        {"{1}-{0}-{1}", "b-a-b"},
        {"{}{}{}", "ab{}"},
        {"{ 1 }{+0}", "ba"},
        {"{-0}{x}{5}", "{-0}{x}{5}"},
        {"{{0}} }} {{", "{0} } {"},
        {"a } b {", "a } b {"},
        {"{18446744073709551616}", "{18446744073709551616}"},
        {"{+}{ }", "{+}a"},
        {"{a{0}", "{aa"},
    };
    for (const Case& c : cases) EXPECT_EQ(fill_placeholders(c.templ, two), c.out) << c.templ;
    // An argument is written once and never filled again.
    std::vector<std::string> nested = {"{1}", "x"};
    EXPECT_EQ(fill_placeholders("{0}{1}", nested), "{1}x");
    LanguageGuard guard;
    current_language = 0;
    EXPECT_EQ(format_translated("{0} 个，{1}", 18446744073709551615ull, std::string("末")),
              "18446744073709551615 个，末");
    EXPECT_EQ(format_translated("{0}", -5), "-5");
}

TEST(Translation, TablesAreSortedAndUnique) {
    for (std::size_t language = 1; language < kLanguageCount; ++language) {
        auto table = translation_table(language);
        ASSERT_FALSE(table.empty()) << language;
        for (std::size_t i = 1; i < table.size(); ++i)
            EXPECT_LT(table[i - 1].source, table[i].source);
    }
    EXPECT_TRUE(translation_table(0).empty());
    EXPECT_TRUE(translation_table(16).empty());
}

// The placeholders as the fill step reads them.
std::multiset<std::string> placeholders_of(std::string_view text) {
    std::multiset<std::string> out;
    static const std::regex pattern(R"(\{\s*\+?(\d*)\s*\})");
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), pattern); it != std::sregex_iterator();
         ++it)
        out.insert((*it)[1].str());
    return out;
}

// A literal's text as the program holds it: "\n", "\t", "\"", "\'" and "\\" read back.
std::string unescaped(const std::string& literal) {
    std::string out;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] != '\\' || i + 1 == literal.size()) {
            out.push_back(literal[i]);
            continue;
        }
        const char next = literal[++i];
        out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
    }
    return out;
}

// The code with its line comments cut off: comments quote texts (as examples) and use
// apostrophes. In C++ an apostrophe after a digit or letter separates digits and opens nothing.
std::string without_line_comments(const std::string& code, bool cpp) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (quote != 0) {
            if (c == '\\' && i + 1 < code.size()) {
                out.push_back(c);
                out.push_back(code[++i]);
                continue;
            }
            if (c == quote || c == '\n') quote = 0;
        } else if (c == '"' ||
                   (c == '\'' && !(cpp && i > 0 && std::isalnum(static_cast<unsigned char>(code[i - 1]))))) {
            quote = c;
        } else if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
            while (i < code.size() && code[i] != '\n') ++i;
            if (i < code.size()) out.push_back('\n');
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// Every Chinese text literal of the application's sources, C++ and QML, is a text the code looks
// up; C++ literals that follow each other are one text, as the compiler joins them. Aside: tests,
// the language table's native names, the words matched in the engine's messages and the default
// results folder's name (a folder on the disk, the same in every language).
std::set<std::string> texts_looked_up() {
    std::set<std::string> texts;
    static const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    static const std::regex joined_literals(R"re("(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*)re");
    static const std::regex single_quoted(R"re('((?:[^'\\\n]|\\.)*)')re");
    static const std::set<std::string> kinds = {".cpp", ".hpp", ".qml", ".js"};
    const std::filesystem::path root = KV_SOURCE_DIR;
    for (const char* folder : {"apps/common", "apps/recovery"}) {
        std::error_code ec;
        if (!std::filesystem::exists(root / folder, ec)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
            std::string path = entry.path().string();
            const std::string kind = entry.path().extension().string();
            if (!kinds.contains(kind) || path.find("/tests/") != std::string::npos) continue;
            // The languages' own names are shown as they are, in every language.
            if (path.ends_with("/text/languages.cpp")) continue;
            std::ifstream in(entry.path());
            std::stringstream content;
            content << in.rdbuf();
            std::string code = content.str();
            const bool cpp = kind == ".cpp" || kind == ".hpp";
            code = without_line_comments(code, cpp);
            std::vector<std::string> found;
            for (auto it = std::sregex_iterator(code.begin(), code.end(), cpp ? joined_literals : literal);
                 it != std::sregex_iterator(); ++it) {
                if (!cpp) {
                    found.push_back((*it)[1].str());
                    continue;
                }
                const std::string run = it->str();
                std::string text;
                for (auto piece = std::sregex_iterator(run.begin(), run.end(), literal);
                     piece != std::sregex_iterator(); ++piece)
                    text += (*piece)[1].str();
                found.push_back(text);
            }
            // QML and JavaScript quote texts either way.
            if (kind == ".qml" || kind == ".js")
                for (auto it = std::sregex_iterator(code.begin(), code.end(), single_quoted);
                     it != std::sregex_iterator(); ++it)
                    found.push_back((*it)[1].str());
            for (const std::string& text : found) {
                // Ideographs (U+4E00 to U+9FFF), and Chinese punctuation alone too: a list
                // joined with "、" is joined with each language's own separator.
                bool chinese = false;
                for (std::size_t i = 0; i + 2 < text.size() && !chinese; ++i) {
                    auto b = static_cast<unsigned char>(text[i]);
                    auto next = static_cast<unsigned char>(text[i + 1]);
                    chinese = (b >= 0xE4 && b <= 0xE9) || (b == 0xE3 && next == 0x80) ||  // U+3000..
                              (b == 0xEF && next == 0xBC);                                  // U+FF00..
                }
                if (chinese && text != "Kestrelvane 恢复") texts.insert(unescaped(text));
            }
        }
    }
    return texts;
}

TEST(Translation, EveryTextOfTheCodeIsInEveryTable) {
    std::set<std::string> texts = texts_looked_up();
    ASSERT_GT(texts.size(), 40u);
    EXPECT_TRUE(texts.contains("{0} · 由 Windows 使用（{1}）"));
    // Texts that only the window's QML shows are looked up too.
    EXPECT_TRUE(texts.contains("先试这个"));
    EXPECT_TRUE(texts.contains("只读 — 绝不修改您的磁盘"));
    // Two literals the compiler joins are looked up as one text.
    EXPECT_TRUE(texts.contains("这块盘仍未就绪（Windows 错误 21）。若开启了硬件密码保护，请先用官方软件解锁；"
                               "否则请换一个 USB 接口或数据线再试。"));
    for (std::size_t language = 1; language < kLanguageCount; ++language) {
        auto same = translation_same_as_source(language);
        for (const std::string& text : texts) {
            std::optional<std::string_view> translated = translate(language, text);
            bool marked_same = std::find(same.begin(), same.end(), text) != same.end();
            EXPECT_TRUE(translated || marked_same) << kLanguages[language].code << ": " << text;
            if (translated) {
                EXPECT_EQ(placeholders_of(*translated), placeholders_of(text)) << *translated;
            }
        }
    }
}

// A table carries only texts the code still looks up: a text the code dropped or reworded is
// taken out of every table.
TEST(Translation, NoTableCarriesATextTheCodeNoLongerUses) {
    std::set<std::string> texts = texts_looked_up();
    for (std::size_t language = 1; language < kLanguageCount; ++language) {
        for (const auto& entry : translation_table(language))
            EXPECT_TRUE(texts.contains(std::string(entry.source)))
                << kLanguages[language].code << ": " << entry.source;
        for (std::string_view same : translation_same_as_source(language))
            EXPECT_TRUE(texts.contains(std::string(same))) << kLanguages[language].code << ": " << same;
    }
}

std::size_t language_index(std::string_view code) {
    for (std::size_t i = 0; i < kLanguageCount; ++i)
        if (kLanguages[i].code == code) return i;
    return kLanguageCount;
}

// A count's noun takes the form the language's rule gives it; the count itself is filled as
// written, group separators and all.
TEST(Translation, PluralFormsFollowEachLanguagesRule) {
    LanguageGuard guard;
    struct Case {
        std::string_view language;
        std::string_view templ;
        std::string_view count;
        std::string_view out;
    };
    const Case cases[] = {
        {"en", "{0} {0|file|files}", "1", "1 file"},
        {"en", "{0} {0|file|files}", "0", "0 files"},
        {"en", "{0} {0|file|files}", "1,001", "1,001 files"},
        {"de", "{0} {0|Datei|Dateien}", "1", "1 Datei"},
        {"fr", "{0} {0|fichier|fichiers}", "0", "0 fichier"},
        {"fr", "{0} {0|fichier|fichiers}", "2", "2 fichiers"},
        {"pt-BR", "{0} {0|arquivo|arquivos}", "1", "1 arquivo"},
        {"ru", "{0} {0|файл|файла|файлов}", "1", "1 файл"},
        {"ru", "{0} {0|файл|файла|файлов}", "21", "21 файл"},
        {"ru", "{0} {0|файл|файла|файлов}", "11", "11 файлов"},
        {"ru", "{0} {0|файл|файла|файлов}", "23", "23 файла"},
        {"ru", "{0} {0|файл|файла|файлов}", "13", "13 файлов"},
        {"ru", "{0} {0|файл|файла|файлов}", "100\xC2\xA0" "001", "100\xC2\xA0" "001 файл"},
        {"pl", "{0} {0|plik|pliki|plików}", "1", "1 plik"},
        {"pl", "{0} {0|plik|pliki|plików}", "21", "21 plików"},
        {"pl", "{0} {0|plik|pliki|plików}", "22", "22 pliki"},
        {"pl", "{0} {0|plik|pliki|plików}", "112", "112 plików"},
        {"ja", "{0} {0|個}", "2", "2 個"},
        // Fewer forms than the rule has: the last one; a text without a count: the last one.
        {"ru", "{0|файл}", "3", "файл"},
        {"en", "{0|file|files}", "many", "files"},
        // No such argument: the selector stays as written.
        {"en", "{3|file|files}", "1", "{3|file|files}"},
    };
    for (const Case& c : cases) {
        current_language = static_cast<unsigned>(language_index(c.language));
        std::vector<std::string> args = {std::string(c.count)};
        EXPECT_EQ(fill_placeholders(c.templ, args), c.out) << c.language << ": " << c.templ;
    }
}

// Every selector in a table names a placeholder of its source and carries the language's number
// of forms.
TEST(Translation, PluralSelectorsCarryTheLanguagesForms) {
    static const std::regex selector(R"(\{\s*(\d+)((?:\|[^|{}]*)+)\})");
    std::size_t selectors = 0;
    for (std::size_t language = 1; language < kLanguageCount; ++language) {
        for (const auto& entry : translation_table(language)) {
            const std::string text(entry.text);
            const auto own = placeholders_of(entry.source);
            for (auto it = std::sregex_iterator(text.begin(), text.end(), selector);
                 it != std::sregex_iterator(); ++it) {
                ++selectors;
                const std::string forms = (*it)[2].str();
                EXPECT_EQ(static_cast<std::size_t>(std::count(forms.begin(), forms.end(), '|')),
                          plural_form_count(language))
                    << kLanguages[language].code << ": " << text;
                EXPECT_TRUE(own.contains((*it)[1].str())) << kLanguages[language].code << ": " << text;
            }
        }
    }
    EXPECT_GT(selectors, 0u);
}

// The build step refuses tables that would mislead the lookup.
class TableGenerator : public ::testing::Test {
  protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kv-tables-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    int generate(const std::string& table) {
        std::ofstream(dir / "xx.tsv") << table;
        std::string command = std::string(KV_TABLE_GENERATOR) + " '" + (dir / "out.cpp").string() +
                              "' 1='" + (dir / "xx.tsv").string() + "' 2>/dev/null";
        return std::system(command.c_str());
    }
};

TEST_F(TableGenerator, RefusesDuplicatesAndPlaceholderMismatches) {
    EXPECT_EQ(generate("# comment\n{0} 秒\t{0}s\n停止\t=\n\\t 转义\tescaped\n"), 0);
    std::ifstream out(dir / "out.cpp");
    std::stringstream text;
    text << out.rdbuf();
    EXPECT_NE(text.str().find("\"{0}s\""), std::string::npos);
    EXPECT_NE(generate("{0} 秒\t{0}s\n{0} 秒\t{0} sec\n"), 0);
    EXPECT_NE(generate("停止\t=\n停止\tStop\n"), 0);
    EXPECT_NE(generate("{0} 秒\t{1}s\n"), 0);
    EXPECT_NE(generate("{0} 分 {1} 秒\t{0}m\n"), 0);
    EXPECT_NE(generate("秒\tseconds {0}\n"), 0);
    EXPECT_NE(generate("no tab here\n"), 0);
    // The order of placeholders may change with the language.
    EXPECT_EQ(generate("{0} 分 {1} 秒\t{1}s after {0}m\n"), 0);
}

}  // namespace
}  // namespace apps
