/*
 * Checks the letters' small helpers without a guest. The rename test hands case_only_move a
 * scripted call that records each move and returns the next prepared answer, then compares the
 * recorded moves with the expected order. The other test feeds fixed values to helpers for
 * listings, hex text, stream paths and key prefixes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include "engine/letters/letter_support.hpp"

namespace letters {
namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;  // (source, destination)

// A guest whose moves answer in turn from `answers`; what was sent is kept, and every move must
// refuse to replace.
struct ScriptedMoves {
    std::vector<LetterCallResult> answers;
    Sent sent;
    LetterGuestCall call() {
        // The returned call keeps a pointer to this object, so the script must outlive it.
        return [this](std::uint16_t op, const LetterPairs& pairs) -> LetterCallResult {
            EXPECT_EQ(op, 13);
            EXPECT_EQ(pairs.size(), 3u);
            EXPECT_EQ(pairs.at(2), (std::pair<std::string, std::string>{"exclusive", "1"}));
            sent.emplace_back(pairs.at(0).second, pairs.at(1).second);
            // The move was recorded just above, hence the minus one. A move beyond the script
            // makes at() throw, so an extra request cannot go unnoticed.
            auto answer = answers.at(sent.size() - 1);
            return answer;
        };
    }
};

LetterCallResult ok() { return qvproto::GuestMessage{}; }

// Each step of a case-only rename refuses to replace: a temporary name that a killed rename left
// is passed over, a file at the destination fails the rename and the item comes back.
TEST(LetterSupport, ACaseOnlyRenameReplacesNothingAndComesBackWhenTheSecondStepFails) {
    EXPECT_EQ(rename_temporary_path("/v/Report.txt", 4242, 7), "/v/Report.txt.qv-rename-4242-7");
    const auto temporary_of = [](const Sent& sent, std::size_t i) { return sent.at(i).second; };

    // An error other than 17 on the first step ends the rename at once: nothing has moved, so
    // there is nothing to bring back.
    ScriptedMoves failed_first{{std::unexpected(5)}, {}};
    EXPECT_EQ(case_only_move(failed_first.call(), "/v/Report.txt", "/v/report.txt", 1).error(), 5);
    EXPECT_EQ(failed_first.sent.size(), 1u);

    ScriptedMoves fine{{ok(), ok()}, {}};
    EXPECT_TRUE(case_only_move(fine.call(), "/v/Report.txt", "/v/report.txt", 1));
    ASSERT_EQ(fine.sent.size(), 2u);
    EXPECT_TRUE(temporary_of(fine.sent, 0).starts_with("/v/Report.txt.qv-rename-1-"));
    EXPECT_EQ(fine.sent[1], (std::pair{temporary_of(fine.sent, 0), std::string("/v/report.txt")}));

    // 17 (EEXIST) on the first step means the temporary name is taken, so another is tried. The
    // third is free, and the last move must start from that one.
    ScriptedMoves leftovers{{std::unexpected(17), std::unexpected(17), ok(), ok()}, {}};
    EXPECT_TRUE(case_only_move(leftovers.call(), "/v/Report.txt", "/v/report.txt", 1));
    ASSERT_EQ(leftovers.sent.size(), 4u);
    EXPECT_NE(temporary_of(leftovers.sent, 0), temporary_of(leftovers.sent, 1));
    EXPECT_NE(temporary_of(leftovers.sent, 1), temporary_of(leftovers.sent, 2));
    EXPECT_EQ(leftovers.sent[3].first, temporary_of(leftovers.sent, 2));

    // The third move brings the item back, and the caller still gets the second step's error, not
    // the success of the way back.
    ScriptedMoves back{{ok(), std::unexpected(17), ok()}, {}};
    auto failed = case_only_move(back.call(), "/v/Report.txt", "/v/report.txt", 1);
    EXPECT_EQ(failed.error(), 17);
    ASSERT_EQ(back.sent.size(), 3u);
    EXPECT_EQ(back.sent[2], (std::pair{temporary_of(back.sent, 0), std::string("/v/Report.txt")}));
}

TEST(LetterSupport, ListingsHexTextsStreamPathsAndKeyPrefixes) {
    // A listing that failed counts as holding the name; an empty one does not.
    EXPECT_TRUE(listing_has_name(std::unexpected(-1), "a"));
    EXPECT_FALSE(listing_has_name(std::vector<std::string>{}, "a"));
    EXPECT_FALSE(listing_has_name(std::vector<std::string>{"Report.txt"}, "report.txt"));
    EXPECT_TRUE(listing_has_name(std::vector<std::string>{"x", "report.txt"}, "report.txt"));

    // The length is given because the text starts with a NUL byte, which would otherwise end it at
    // once.
    EXPECT_EQ(hex_text(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(hex_text(""), "");
    // Only the key is turned into hex; the value stays as it is.
    EXPECT_EQ(hex_key_items({{"ab", "7"}}), std::vector<std::string>{"6162=7"});
    EXPECT_TRUE(hex_key_items({}).empty());

    EXPECT_TRUE(stream_file_paths({}, "/s").empty());
    EXPECT_EQ(stream_file_paths({{"b", "2"}, {"a", "1"}}, "/s/"),
              (std::vector<std::pair<std::string, std::string>>{{"a", "/s//1"}, {"b", "/s//2"}}));

    // The prefix itself counts as a match, while "a" and "ab/c" do not. The keys are sorted
    // because an unordered map has no fixed order.
    const std::unordered_map<std::string, int> table{{"a", 1}, {"a/", 2}, {"a/b", 3}, {"ab/c", 4}};
    auto keys = keys_with_prefix(table, "a/");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a/", "a/b"}));
}

}  // namespace
}  // namespace letters
