// The letter's rules that need no guest: Windows names, guest paths, attributes and the side file's text.
#include <gtest/gtest.h>

#include "engine/letters/guest_items.hpp"
#include "engine/letters/item_changes.hpp"
#include "engine/letters/open_items.hpp"
#include "engine/letters/winmeta.hpp"

namespace letters {
namespace {

TEST(LetterRules, WindowsNamesSplitIntoPathAndStream) {
    struct Case {
        std::string name, path;
        std::optional<std::string> stream;
        bool index;
    };
    for (const Case& c : std::vector<Case>{{"\\docs\\a.txt::$DATA", "\\docs\\a.txt", std::nullopt, false},
                                           {"\\docs::$INDEX_ALLOCATION", "\\docs", std::nullopt, true},
                                           {"\\a.txt:notes", "\\a.txt", "notes", false},
                                           {"\\a.txt:notes:$data", "\\a.txt", "notes", false},
                                           {"\\a.txt:", "\\a.txt", std::nullopt, false}}) {
        auto parsed = parse_stream_name(c.name);
        ASSERT_TRUE(std::holds_alternative<ParsedName>(parsed)) << c.name;
        EXPECT_EQ(std::get<ParsedName>(parsed).path, c.path) << c.name;
        EXPECT_EQ(std::get<ParsedName>(parsed).stream, c.stream) << c.name;
        EXPECT_EQ(std::get<ParsedName>(parsed).wants_index, c.index) << c.name;
    }
    for (std::string bad : {"\\a.txt:notes:$TEXT", "\\a.txt:no*tes", "\\x:y\\a.txt"}) {
        auto parsed = parse_stream_name(bad);
        ASSERT_TRUE(std::holds_alternative<NTSTATUS>(parsed)) << bad;
        EXPECT_EQ(std::get<NTSTATUS>(parsed), kStatusObjectNameInvalid) << bad;
    }
}

TEST(LetterRules, GuestPathsMapNamesBackAndNeverLeaveTheRoot) {
    LetterContext letter;
    letter.root = "/vol";
    EXPECT_EQ(guest_path_of(letter, "\\"), "/vol");
    EXPECT_EQ(guest_path_of(letter, "\\Docs\\\\a.txt"), "/vol/Docs/a.txt");
    EXPECT_EQ(guest_path_of(letter, "\\..\\..\\etc"), "/vol/etc");
    EXPECT_EQ(guest_path_of(letter, "\\what\xEF\x80\xBF"), "/vol/what?");
    for (std::string side : {"\\.kestrelvane-winmeta", "\\.KESTRELVANE-winmeta", "\\.kestrelvane-STREAMS\\0123",
                             "\\sub\\..\\.kestrelvane-winmeta", "\\.\\.kestrelvane-streams"}) {
        EXPECT_TRUE(is_side_path(letter, guest_path_of(letter, side))) << side;
    }
    EXPECT_FALSE(is_side_path(letter, guest_path_of(letter, "\\sub\\.kestrelvane-winmeta")));
    EXPECT_EQ(relative_path_of(letter, "/vol"), std::nullopt);
    EXPECT_EQ(relative_path_of(letter, "/volume/x"), std::nullopt);
    EXPECT_EQ(relative_path_of(letter, "/vol/a/b"), "a/b");
}

TEST(LetterRules, WindowsAttributesOfAnItem) {
    ItemStat file;
    EXPECT_EQ(windows_attributes(file, "a.txt", false), kAttrArchive);
    file.mode = 0444;
    EXPECT_EQ(windows_attributes(file, "a.txt", false), kAttrArchive | kAttrReadOnly);
    file.mode = 0644;
    EXPECT_EQ(windows_attributes(file, ".hidden", false), kAttrArchive | kAttrHidden);
    EXPECT_EQ(windows_attributes(file, ".", false), kAttrArchive);
    EXPECT_EQ(windows_attributes(file, "a.txt", true), kAttrArchive | kAttrReadOnly);
    file.has_attrs = 1;
    file.attrs = 0;
    EXPECT_EQ(windows_attributes(file, ".hidden", false), kAttrNormal);
    ItemStat dir;
    dir.is_dir = true;
    dir.has_attrs = 1;
    dir.attrs = kAttrHidden | kAttrArchive;
    EXPECT_EQ(windows_attributes(dir, "d", true), kAttrHidden | kAttrDirectory);
}

TEST(LetterRules, TimesAreSentWithTheirFraction) {
    EXPECT_EQ(time_with_fraction(116444736000000000ULL - 5000000), "-1.500000000");
    EXPECT_EQ(whole_seconds(116444736000000000ULL - 5000000), "-1");
    EXPECT_EQ(time_with_fraction(116444736000000000ULL + 10000001), "1.000000100");
}

TEST(LetterRules, TheSideFileTextRoundTripsAndSkipsBadPieces) {
    std::map<std::string, WinMeta> records;
    WinMeta meta;
    meta.has_windows_meta = false;
    meta.stamp = -3;
    meta.streams = {{"notes", "00112233aabbccdd"}, {"Ä=,", "0f"}};
    records["dir/a b&c"] = meta;
    auto parsed = parse_winmeta(winmeta_text(records));
    ASSERT_EQ(parsed.count("dir/a b&c"), 1u);
    EXPECT_EQ(parsed["dir/a b&c"].streams, meta.streams);
    EXPECT_EQ(parsed["dir/a b&c"].stamp, -3);
    EXPECT_FALSE(parsed["dir/a b&c"].has_windows_meta);
    auto bad = parse_winmeta("p=x&x=6e6f746573%3Dabcg%2C6e6f7%3D01%2C6e6f74%3D02\n");
    EXPECT_EQ(bad["x"].streams, (std::map<std::string, std::string>{{"not", "02"}}));
}

}  // namespace
}  // namespace letters
