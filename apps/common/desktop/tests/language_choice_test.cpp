// Language choice at start, the settings list, saving a choice, the web addresses and the
// command-line readers, over a private host root's registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "apps/common/desktop/desktop_registry.hpp"
#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/desktop/settings.hpp"
#include "apps/common/desktop/startup_args.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"

namespace apps {
namespace {

// Checks how the interface language is chosen, saved and turned into web addresses, and how the
// command line is read. A language given on the command line or in the environment comes first,
// then the saved setting, then the locale. The result lands in the globals current_language and
// language_forced, which the fixture resets before each of its tests, along with the locale
// variables and a private registry. Two numberings meet here: language indexes start at 0, while
// the settings list has "follow system" at 0 and language n at n + 1.
class LanguageChoice : public ::testing::Test {
  protected:
    qvwin::testing::TempHostRoot host;
    LanguageGuard language;
    testing::EnvGuard env;
    void SetUp() override {
        env.set("KESTRELVANE_LANG", std::nullopt);
        env.set("LC_ALL", std::nullopt);
        env.set("LC_MESSAGES", std::nullopt);
        env.set("LANG", "de_DE.UTF-8");
        current_language = 0;
        language_forced = false;
    }
    // Puts a program name in front, because the readers skip args[0].
    static std::vector<std::string> args(std::initializer_list<std::string> rest) {
        std::vector<std::string> a = {"recovery"};
        a.insert(a.end(), rest);
        return a;
    }
};

TEST(LanguageCodes, MapToIndexes) {
    struct Case {
        std::string_view code;
        std::optional<std::size_t> index;
    };
    // Case and the choice of dash or underscore do not matter, and outer spaces are dropped. An
    // unknown region falls back to its language, so en-GB gives 2, but a longer word such as
    // "english" is not cut down to "en".
    const Case cases[] = {
        {"ZH_TW", 1},
        {"EN_us", 2},
        {"zh-Hant-HK", 1},
        {"zh", 0},
        {"zh-SG", 0},
        {"chs", 0},
        {"cht", 1},
        {"zh-mo", 1},
        {"jp", 3},
        {"kr", 4},
        {"in", 14},
        {"pt-PT", 8},
        {"en-GB", 2},
        {" vi ", 15},
        {"e", std::nullopt},
        {"english", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"sv-SE", std::nullopt},
        {"z", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(language_index_for_code(c.code), c.index) << c.code;
}

TEST_F(LanguageChoice, CommandLineThenEnvironment) {
    // The first of two options wins, in either spelling.
    EXPECT_EQ(select_language(args({"a.img", "--lang", "ja", "--lang=ko"})), "ja");
    // An empty value is still an answer: the search stops there and does not go on to "ja".
    EXPECT_EQ(select_language(args({"--lang=", "--lang", "ja"})), "");
    env.set("KESTRELVANE_LANG", "fr");
    // A last "--lang" names nothing and keeps the environment out.
    EXPECT_EQ(select_language(args({"--lang"})), std::nullopt);
    EXPECT_EQ(select_language(args({})), "fr");
    // A blank variable, or one that is not valid UTF-8, counts as not set.
    env.set("KESTRELVANE_LANG", "  \t");
    EXPECT_EQ(select_language(args({})), std::nullopt);
    env.set("KESTRELVANE_LANG", "\xff\xfe");
    EXPECT_EQ(select_language(args({})), std::nullopt);
}

TEST_F(LanguageChoice, StartSettingAndLocale) {
    // A fresh profile follows the locale.
    init_language(args({}));
    EXPECT_EQ(current_language, 5u);
    EXPECT_FALSE(language_forced);
    EXPECT_EQ(read_language_setting(), 0u);

    // The word is matched without regard to case and means the same as no setting, so the changed
    // locale decides.
    ASSERT_TRUE(save_setting_text(kLanguageSetting, "AUTO"));
    env.set("LANG", "zh_TW.UTF-8");
    init_language(args({}));
    EXPECT_EQ(current_language, 1u);

    ASSERT_TRUE(save_setting_text(kLanguageSetting, "pt-BR"));
    init_language(args({}));
    EXPECT_EQ(current_language, 8u);
    // Language 8 stands at place 9 of the list, because place 0 is "follow system". The locale is
    // still zh_TW here, so the setting has won over it.
    EXPECT_EQ(read_language_setting(), 9u);

    // A code that does not map falls back to the setting and does not force.
    init_language(args({"--lang=xx"}));
    EXPECT_EQ(current_language, 8u);
    EXPECT_FALSE(language_forced);

    init_language(args({"--lang", "ru"}));
    EXPECT_EQ(current_language, 9u);
    EXPECT_TRUE(language_forced);
    // The registry still says pt-BR, which would be 9. While a language is forced, the list shows
    // the forced one, 9 + 1 = 10.
    EXPECT_EQ(read_language_setting(), 10u);

    // A setting of the wrong type counts as missing: the locale decides.
    ASSERT_TRUE(reg_set_dword(kSettingsKey, kLanguageSetting, 3).has_value());
    // The flag is still set from "--lang ru" and is cleared by hand before the setting is applied
    // again.
    language_forced = false;
    env.set("LANG", "C");
    apply_language_setting();
    EXPECT_EQ(current_language, 2u);
    ASSERT_TRUE(save_setting_text(kLanguageSetting, "xx-YY"));
    // LC_ALL outranks LANG, which is still "C" and would give English.
    env.set("LC_ALL", "ja_JP.UTF-8");
    apply_language_setting();
    EXPECT_EQ(current_language, 3u);
    EXPECT_EQ(read_language_setting(), 0u);
}

TEST_F(LanguageChoice, SavingAChoice) {
    language_forced = true;
    // The argument is a place in the list, so 3 stores language 2, "en". Saving also ends the
    // forced state, or the new choice would not show.
    save_language(3);
    EXPECT_FALSE(language_forced);
    EXPECT_EQ(read_setting_text(kLanguageSetting), "en");
    EXPECT_EQ(current_language, 2u);
    EXPECT_EQ(read_language_setting(), 3u);
    // The last valid place is 16; one past it is stored as "auto" instead of failing.
    save_language(17);
    EXPECT_EQ(read_setting_text(kLanguageSetting), "auto");
    EXPECT_EQ(current_language, 5u);  // the locale
    save_language(16);
    EXPECT_EQ(read_setting_text(kLanguageSetting), "vi");
    save_language(0);
    EXPECT_EQ(read_setting_text(kLanguageSetting), "auto");

    // The first entry is worded in the current language, so English is set to get a known text.
    // The 17 entries are "follow system" and 16 languages, which are listed under their own names.
    current_language = 2;
    std::vector<std::string> choices = language_choices();
    ASSERT_EQ(choices.size(), 17u);
    EXPECT_EQ(choices[0], "Follow system");
    EXPECT_EQ(choices[1], "简体中文");
    EXPECT_EQ(choices[9], "Português (Brasil)");
}

TEST_F(LanguageChoice, WebAddresses) {
    current_language = 2;
    // Leading slashes of the page are dropped, so the address gets no doubled ones.
    EXPECT_EQ(help_page_url("//guide/usb-drive-asks-to-format-windows/"),
              "https://help.kestrelvane.com/en/guide/usb-drive-asks-to-format-windows/");
    current_language = 0;
    EXPECT_EQ(help_page_url("guide/x/"), "https://help.kestrelvane.com/guide/x/");
    struct Case {
        unsigned language;
        std::string_view url;
    };
    // The help site has no prefix for language 0, while here it is English that has none. Language
    // 11 and the out-of-range 40 get the English address.
    const Case cases[] = {
        {0, "https://www.kestrelvane.com/zh-cn/support/article/privacyPolicy"},
        {1, "https://www.kestrelvane.com/zh-tw/support/article/privacyPolicy"},
        {2, "https://www.kestrelvane.com/support/article/privacyPolicy"},
        {5, "https://www.kestrelvane.com/de/support/article/privacyPolicy"},
        {8, "https://www.kestrelvane.com/pt/support/article/privacyPolicy"},
        {11, "https://www.kestrelvane.com/support/article/privacyPolicy"},
        {40, "https://www.kestrelvane.com/support/article/privacyPolicy"},
    };
    for (const Case& c : cases) {
        current_language = c.language;
        EXPECT_EQ(privacy_policy_url(), c.url) << c.language;
    }
}

TEST_F(LanguageChoice, CommandLineReaders) {
    EXPECT_EQ(screenshot_dir_arg(args({"x", "--shot-dir", "/tmp/shots"})), "/tmp/shots");
    // An empty folder name is passed on as given, whereas an option at the very end without a
    // value counts as absent.
    EXPECT_EQ(screenshot_dir_arg(args({"--shot-dir="})), "");
    EXPECT_EQ(screenshot_dir_arg(args({"--shot-dir"})), std::nullopt);
    EXPECT_EQ(screenshot_dir_arg(args({"--lang", "en"})), std::nullopt);

    std::filesystem::path dir = host.path() / "files";
    std::filesystem::create_directories(dir / "folder");
    std::ofstream(dir / "a.img") << "x";
    std::ofstream(dir / "b.img") << "y";
    std::filesystem::path old = std::filesystem::current_path();
    // Relative names are resolved against the working directory, which belongs to the whole
    // process and is therefore put back right after the call.
    std::filesystem::current_path(dir);
    // The two options consume a.img and b.img as their values, the other options are skipped, and
    // a folder or a missing file is no image source. That leaves ./b.img and the full path of
    // a.img, in the order given.
    std::vector<std::string> files =
        startup_files(args({"--lang", "a.img", "--shot-dir", "b.img", "--lang=en", "--x", "folder",
                            "missing.img", "./b.img", (dir / "a.img").string()}));
    std::filesystem::current_path(old);
    // The results are canonical paths, so the expected folder is resolved too in case the
    // temporary root lies behind a link.
    std::string canonical_dir = std::filesystem::canonical(dir).string();
    EXPECT_EQ(files,
              (std::vector<std::string>{canonical_dir + "/b.img", canonical_dir + "/a.img"}));
}

}  // namespace
}  // namespace apps
