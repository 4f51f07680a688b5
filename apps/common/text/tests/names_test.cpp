// Natural order, free names for copies, versions, extensions, digests and safe Windows names.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/common/text/names.hpp"
#include "apps/common/base/sha256.hpp"
#include "apps/common/base/whole_files.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"

namespace apps {
namespace {

TEST(Names, NaturalOrder) {
    EXPECT_EQ(split_trailing_number("a1b2"),
              std::make_pair(std::string_view("a1b"), std::uint64_t{2}));
    EXPECT_EQ(split_trailing_number("007"), std::make_pair(std::string_view(""), std::uint64_t{7}));
    // Only ASCII digits count, so Arabic-Indic ones stay in the text and the number is 0.
    EXPECT_EQ(split_trailing_number("ab١٢"),
              std::make_pair(std::string_view("ab١٢"), std::uint64_t{0}));
    // The digits are split off even when they overflow; just their value falls to 0.
    EXPECT_EQ(split_trailing_number("n999999999999999999999"),
              std::make_pair(std::string_view("n"), std::uint64_t{0}));
    EXPECT_TRUE(compare_natural("disk2", "disk10") < 0);
    EXPECT_TRUE(compare_natural("disk10", "disk2a") < 0);
    // Letters compare by byte, so capitals come before small letters.
    EXPECT_TRUE(compare_natural("Photo", "photo") < 0);
    EXPECT_TRUE(compare_natural("Z", "a") < 0);
    // A name made only of digits has an empty text before its number, which sorts ahead of any
    // letter.
    EXPECT_TRUE(compare_natural("2024", "a") < 0);
    // No number and "00" both count as 0, so these two tie.
    EXPECT_TRUE(compare_natural("file", "file00") == 0);
    EXPECT_TRUE(compare_natural("a1", "a01") == 0);
    EXPECT_TRUE(compare_natural("name999999999999999999999", "name0") == 0);
}

// Numbers 1 and 2 are taken in different ways, one by a file on disk and one by the used set, so
// the search has to consult both to arrive at 3.
TEST(Names, FreeNamesForCopies) {
    qvwin::testing::TempHostRoot dir;
    std::ofstream(dir.path() / "a.txt") << "";
    std::ofstream(dir.path() / "a (1).txt") << "";
    UsedNames used = {"a (2).txt"};
    std::uint64_t counter = 1;
    EXPECT_EQ(first_free_file_name("a.txt", counter, dir.path(), used), "a (3).txt");
    EXPECT_EQ(counter, 4u);
    counter = 1;
    // No README exists in the folder, yet the number is added: the plain name is never tried, so a
    // caller checks that first.
    EXPECT_EQ(first_free_file_name("README", counter, dir.path(), used), "README (1)");
    counter = 1;
    // The folder "sub" is not there, so the lookup fails and the candidate counts as free. Only
    // the last dot splits the name, leaving ".tar" in the stem.
    EXPECT_EQ(first_free_file_name("sub/archive.tar.gz", counter, dir.path(), used),
              "sub/archive.tar (1).gz");
    EXPECT_EQ(numbered_file_name(".profile", 2), ".profile (2)");
    EXPECT_EQ(numbered_file_name("file.", 2), "file (2).");
    // Each invalid byte becomes U+FFFD, in the stem and in the extension alike.
    EXPECT_EQ(numbered_file_name("x/bad\xff.t\xfe", 2), "x/bad\uFFFD (2).t\uFFFD");
}

TEST(Names, VersionsExtensionsAndHex) {
    EXPECT_EQ(parse_version_numbers("27.1.49.7333"), (std::vector<std::uint64_t>{27, 1, 49, 7333}));
    // Anything that is not a digit merely separates, so the 3 of "beta3" is a number of its own.
    EXPECT_EQ(parse_version_numbers("2.0-beta3"), (std::vector<std::uint64_t>{2, 0, 3}));
    EXPECT_EQ(parse_version_numbers("1..2"), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(parse_version_numbers(""), (std::vector<std::uint64_t>{}));
    // An overflowing part is kept as 0 instead of being dropped, so the parts after it hold their
    // positions.
    EXPECT_EQ(parse_version_numbers("99999999999999999999999.1"),
              (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(normalize_extension(" .JPG"), "jpg");
    EXPECT_EQ(normalize_extension("..tar"), "tar");
    // Trimming covers Unicode blanks such as U+3000 and U+00A0, and lower-casing reaches past
    // ASCII.
    EXPECT_EQ(normalize_extension("\u3000.ÉTÉ\u00A0"), "été");
    EXPECT_EQ(normalize_extension(" "), std::nullopt);
    EXPECT_EQ(normalize_extension("..."), std::nullopt);
    // 0x0A checks that a byte below 16 keeps its leading zero.
    const std::uint8_t bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(lower_hex(bytes), "0aff");

    // Finished without any update, so this is the digest of no input at all.
    Sha256State state;
    EXPECT_EQ(lower_hex(sha256_finish(std::move(state))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256State pieces;
    std::string a(55, 'a');  // padding fits one block; 56 and more need a second
    // The 55 bytes arrive as 30 and 25, so the state has to carry a partly filled block from one
    // update to the next.
    pieces.update(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), 30));
    pieces.update(std::span(reinterpret_cast<const std::uint8_t*>(a.data()) + 30, 25));
    EXPECT_EQ(lower_hex(sha256_finish(std::move(pieces))),
              "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
}

TEST(Names, SafeFileNames) {
    struct Case {
        std::string_view name;
        std::string_view safe;
    };
    // Covers the three steps in turn: characters replaced one for one, dots and spaces at the end,
    // and device names. "NUL .txt" is caught because the blank before the dot is trimmed for the
    // comparison, though it stays in the result. 0x7F is kept, since only control characters below
    // 0x20 are replaced.
    const Case cases[] = {
        {"", "_"},
        {"...", "___"},
        {"a:b?c", "a_b_c"},
        {"NUL .txt", "_NUL .txt"},
        {"com1", "_com1"},
        {"COM10", "COM10"},
        {"COM0", "COM0"},
        {"con.txt", "_con.txt"},
        {"Lpt3", "_Lpt3"},
        {"CONSOLE", "CONSOLE"},
        {"a. .", "a___"},
        {"x\x01y\x7f", "x_y\x7f"},
        {"a/b\\c|d*e<f>g\"h", "a_b_c_d_e_f_g_h"},
        {"文件.txt", "文件.txt"},
        {" con", " con"},
    };
    for (const Case& c : cases) EXPECT_EQ(safe_file_name(c.name), c.safe) << c.name;
    std::vector<std::string> list = {"a", "B"};
    EXPECT_TRUE(text_in_list("B", list));
    // The list is compared by exact case, so callers have to bring both sides to the same case
    // first.
    EXPECT_FALSE(text_in_list("b", list));
    EXPECT_FALSE(text_in_list("a", std::vector<std::string>{}));
}

TEST(Names, WholeFiles) {
    qvwin::testing::TempHostRoot dir;
    auto path = dir.path() / "f";
    // The explicit length carries the zero byte into the string; from the bare literal it would
    // end at "abc".
    ASSERT_TRUE(write_file_at(path, std::string("abc\0d", 5)).has_value());
    EXPECT_EQ(read_file_at(path), std::string("abc\0d", 5));
    // Writing a shorter text over a longer one must leave none of the old bytes behind.
    ASSERT_TRUE(write_file_at(path, "x").has_value());
    EXPECT_EQ(read_file_at(path), "x");
    ASSERT_TRUE(write_file_at(dir.path() / "g", "old").has_value());
    // Renaming onto an existing file replaces it, so "g" now holds "x" and the old path is gone
    // for the checks that follow.
    ASSERT_TRUE(rename_file(path, dir.path() / "g").has_value());
    EXPECT_EQ(read_file_at(dir.path() / "g"), "x");
    EXPECT_EQ(read_file_at(path).error(), ENOENT);
    EXPECT_EQ(remove_file_at(path).error(), ENOENT);
    // A missing parent folder is reported as an error and not created.
    EXPECT_EQ(write_file_at(dir.path() / "no" / "f", "x").error(), ENOENT);
    EXPECT_TRUE(remove_file_at(dir.path() / "g").has_value());
}

}  // namespace
}  // namespace apps
