// The letter's rules that need no guest: Windows names, guest paths, attributes and the side file's text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/letters/guest_items.hpp"
#include "engine/letters/item_changes.hpp"
#include "engine/letters/open_items.hpp"
#include "engine/letters/winmeta.hpp"

namespace letters {
namespace {

// The default data stream written out as "::$DATA" and an empty stream name both come back as no
// stream, so "\a.txt:" means the file itself. The stream type is matched without regard to case:
// ":notes:$data" still gives the stream "notes". Only the $INDEX_ALLOCATION form sets the index
// flag.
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
        // The result is a variant, and std::get on the alternative it does not hold throws, so the
        // kind is asserted before any field is read.
        ASSERT_TRUE(std::holds_alternative<ParsedName>(parsed)) << c.name;
        EXPECT_EQ(std::get<ParsedName>(parsed).path, c.path) << c.name;
        EXPECT_EQ(std::get<ParsedName>(parsed).stream, c.stream) << c.name;
        EXPECT_EQ(std::get<ParsedName>(parsed).wants_index, c.index) << c.name;
    }
    // Refused in turn: a stream type that is not known, a "*" inside a stream name, and a colon in
    // a piece that is not the last one.
    for (std::string bad : {"\\a.txt:notes:$TEXT", "\\a.txt:no*tes", "\\x:y\\a.txt"}) {
        auto parsed = parse_stream_name(bad);
        ASSERT_TRUE(std::holds_alternative<NTSTATUS>(parsed)) << bad;
        EXPECT_EQ(std::get<NTSTATUS>(parsed), kStatusObjectNameInvalid) << bad;
    }
}

TEST(LetterRules, GuestPathsMapNamesBackAndNeverLeaveTheRoot) {
    LetterContext letter;
    letter.root = "/vol";
    // U+F02E is a "." shown through the private-use mapping, U+F000 a NUL byte.
    const std::string dot = "\xEF\x80\xAE", nul = "\xEF\x80\x80";
    // A ".." at the root stays there, so "\..\..\etc" ends at /vol/etc. Mapped characters are
    // turned back before dot pieces are resolved: in the sixth row "a" is entered, the first
    // mapped ".." leaves it and the second has nothing left to leave. A mapped dot that is only
    // part of a name, as in "a.", is kept.
    for (auto [windows, guest] : std::vector<std::pair<std::string, std::string>>{
             {"\\", "/vol"},
             {"\\Docs\\\\a.txt", "/vol/Docs/a.txt"},
             {"\\..\\..\\etc", "/vol/etc"},
             {"\\what\xEF\x80\xBF", "/vol/what?"},
             {"\\" + dot, "/vol"},
             {"\\a\\" + dot + dot + "\\" + dot + dot + "\\etc", "/vol/etc"},
             {"\\a" + dot, "/vol/a."}}) {
        EXPECT_EQ(guest_path_of(letter, windows), guest) << windows;
    }
    // Each spelling must resolve to the side file or the stream folder at the root, whatever its
    // case and whatever detour of real or mapped dots it takes. The check runs on the resolved
    // guest path, so a new way of spelling a name has to be undone in guest_path_of first.
    std::vector<std::string> sides = {"\\.kestrelvane-winmeta", "\\.KESTRELVANE-winmeta",
                                      "\\.kestrelvane-STREAMS\\0123", "\\sub\\..\\.kestrelvane-winmeta",
                                      "\\.\\.kestrelvane-streams", "\\" + dot + "\\.kestrelvane-winmeta",
                                      "\\sub\\" + dot + dot + "\\.kestrelvane-streams\\x",
                                      "\\" + dot + "\\" + dot + dot + "\\.Kestrelvane-Winmeta"};
    for (const std::string& side : sides) {
        auto path = guest_path_of(letter, side);
        ASSERT_TRUE(path) << side;
        EXPECT_TRUE(is_side_path(letter, *path)) << side;
    }
    // A piece that maps to a NUL byte would cut the path short in the guest.
    for (std::string cut : {"\\.kestrelvane-winmeta" + nul, "\\a" + nul + "b\\c", "\\" + nul}) {
        EXPECT_EQ(guest_path_of(letter, cut), std::nullopt) << cut;
    }
    // The side names are reserved only directly under the root; the same name in a subfolder is an
    // ordinary file.
    EXPECT_FALSE(is_side_path(letter, *guest_path_of(letter, "\\sub\\.kestrelvane-winmeta")));
    EXPECT_EQ(relative_path_of(letter, "/vol"), std::nullopt);
    // "/volume/x" begins with the text "/vol" but lies outside it: the root has to end at a slash
    // to count as a parent.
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
    // Once attributes are stored they decide alone: a stored 0 takes Hidden away even from a dot
    // name, and with no bit left the answer is Normal.
    file.has_attrs = 1;
    file.attrs = 0;
    EXPECT_EQ(windows_attributes(file, ".hidden", false), kAttrNormal);
    ItemStat dir;
    dir.is_dir = true;
    dir.has_attrs = 1;
    // For a folder the stored Archive bit is dropped and Directory is added, and the true last
    // argument, which made the file above ReadOnly, adds nothing.
    dir.attrs = kAttrHidden | kAttrArchive;
    EXPECT_EQ(windows_attributes(dir, "d", true), kAttrHidden | kAttrDirectory);
}

TEST(LetterRules, TheModeSentWithWindowsMetadataChangesOnlyItsWriteBits) {
    struct Case {
        std::uint32_t mode;
        bool read_only, dir;
        std::uint32_t sent;
    };
    // Read-only clears every write bit (0775 gives 0555), while writable adds just the owner's
    // when it is missing (0400 gives 0600). The set-user-ID bit is not sent, so 04755 becomes
    // 0755. A mode of 0 gets a usable default, 0444 for a read-only file and 0755 for a writable
    // folder.
    for (const Case& c : std::vector<Case>{{0755, false, false, 0755}, {0700, false, true, 0700},
                                           {0600, true, false, 0400}, {0400, false, false, 0600},
                                           {0775, true, true, 0555}, {04755, false, false, 0755},
                                           {0, true, false, 0444}, {0, false, true, 0755}}) {
        EXPECT_EQ(mode_for_meta(c.mode, c.read_only, c.dir), c.sent) << std::oct << c.mode;
    }
}

TEST(LetterRules, TimesAreSentWithTheirFraction) {
    // Windows times count 100 ns ticks and the large constant is the Unix epoch. Half a second
    // before it is written as second -1 plus a fraction that counts forward, -1 + 0.5, not as
    // "-0.5". One tick past a full second gives the fraction 000000100.
    EXPECT_EQ(time_with_fraction(116444736000000000ULL - 5000000), "-1.500000000");
    EXPECT_EQ(whole_seconds(116444736000000000ULL - 5000000), "-1");
    EXPECT_EQ(time_with_fraction(116444736000000000ULL + 10000001), "1.000000100");
}

TEST(LetterRules, TheSideFileTextRoundTripsAndSkipsBadPieces) {
    std::map<std::string, WinMeta> records;
    WinMeta meta;
    meta.has_windows_meta = false;
    meta.stamp = -3;
    // The second stream name contains "=" and ",", which also separate streams in the text, so it
    // survives only if names are encoded.
    meta.streams = {{"notes", "00112233aabbccdd"}, {"Ä=,", "0f"}};
    records["dir/a b&c"] = meta;
    auto parsed = parse_winmeta(winmeta_text(records));
    // The count comes first because operator[] on a missing key would insert an empty record and
    // blur the failure.
    ASSERT_EQ(parsed.count("dir/a b&c"), 1u);
    EXPECT_EQ(parsed["dir/a b&c"].streams, meta.streams);
    EXPECT_EQ(parsed["dir/a b&c"].stamp, -3);
    EXPECT_FALSE(parsed["dir/a b&c"].has_windows_meta);
    // After percent decoding the list has three pieces. The first has a value that is not hex
    // (abcg), the second a name with an odd number of digits; both are dropped without losing the
    // third, 6e6f74=02, which is "not".
    auto bad = parse_winmeta("p=x&x=6e6f746573%3Dabcg%2C6e6f7%3D01%2C6e6f74%3D02\n");
    EXPECT_EQ(bad["x"].streams, (std::map<std::string, std::string>{{"not", "02"}}));
}

// A side file that cannot be read is never saved, and a change does not leave the table dirty
// for ever (the flush thread would save again at once, round after round).
TEST(LetterRules, AnUnreadableSideFileLeavesNoDirtyTable) {
    LetterContext letter;
    letter.root = "/vol";
    // Uses up the once-flag, so a later call_once on it does not run a loader; this letter has no
    // guest to load from.
    std::call_once(letter.meta_loaded, [] {});
    letter.meta.unreadable = true;
    letter.meta.records["a"].attributes = kAttrReadOnly;
    mark_meta_changed(letter);
    save_winmeta(letter);
    EXPECT_FALSE(letter.meta.dirty);
    EXPECT_EQ(letter.meta.records.count("a"), 1u);
}

// The letters' stand-in for the platform library stands below the platform layer: nothing of it is
// built into the library.
TEST(DokanStandIn, CarriesNothingOfThePlatformLayer) {
    std::string symbols;
    // The -C matters: without demangled names "qvwin::" could not appear in the list, and the last
    // check would pass whatever the library holds.
    FILE* listing = ::popen("nm -C '" KV_DOKAN_LIBRARY "'", "r");
    ASSERT_NE(listing, nullptr);
    char line[4096];
    while (std::fgets(line, sizeof line, listing) != nullptr) symbols += line;
    ASSERT_EQ(::pclose(listing), 0);
    EXPECT_NE(symbols.find("DokanCreateFileSystem"), std::string::npos);  // the list is the library's own
    EXPECT_EQ(symbols.find("qvwin::"), std::string::npos);
}

}  // namespace
}  // namespace letters
