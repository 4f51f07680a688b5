#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include "engine/letters/letter_support.hpp"

namespace letters {
namespace {

using Sent = std::vector<std::pair<std::string, std::string>>;  // (source, destination)

// A guest whose moves answer in turn from `answers`; what was sent is kept.
struct ScriptedMoves {
    std::vector<LetterCallResult> answers;
    Sent sent;
    LetterGuestCall call() {
        return [this](std::uint16_t op, const LetterPairs& pairs) -> LetterCallResult {
            EXPECT_EQ(op, 13);
            EXPECT_EQ(pairs.size(), 2u);
            sent.emplace_back(pairs.at(0).second, pairs.at(1).second);
            auto answer = answers.at(sent.size() - 1);
            return answer;
        };
    }
};

LetterCallResult ok() { return qvproto::GuestMessage{}; }

TEST(LetterSupport, ACaseOnlyRenameGoesThroughItsTemporaryPathAndComesBackWhenTheSecondStepFails) {
    const std::string temporary = rename_temporary_path("/v/Report.txt", 4242);
    EXPECT_EQ(temporary, "/v/Report.txt.qv-rename-4242");

    ScriptedMoves failed_first;
    auto first = finish_replacing_move(std::unexpected(5), failed_first.call(), temporary, "/v/report.txt",
                                       "/v/Report.txt");
    EXPECT_EQ(first.error(), 5);
    EXPECT_TRUE(failed_first.sent.empty());

    ScriptedMoves fine{{ok()}, {}};
    EXPECT_TRUE(finish_replacing_move(ok(), fine.call(), temporary, "/v/report.txt", "/v/Report.txt"));
    EXPECT_EQ(fine.sent, (Sent{{temporary, "/v/report.txt"}}));

    ScriptedMoves back{{std::unexpected(13), std::unexpected(2)}, {}};
    auto failed = finish_replacing_move(ok(), back.call(), temporary, "/v/report.txt", "/v/Report.txt");
    EXPECT_EQ(failed.error(), 13);
    EXPECT_EQ(back.sent, (Sent{{temporary, "/v/report.txt"}, {temporary, "/v/Report.txt"}}));
}

TEST(LetterSupport, ListingsHexTextsStreamPathsAndKeyPrefixes) {
    EXPECT_TRUE(listing_has_name(std::unexpected(-1), "a"));
    EXPECT_FALSE(listing_has_name(std::vector<std::string>{}, "a"));
    EXPECT_FALSE(listing_has_name(std::vector<std::string>{"Report.txt"}, "report.txt"));
    EXPECT_TRUE(listing_has_name(std::vector<std::string>{"x", "report.txt"}, "report.txt"));

    EXPECT_EQ(hex_text(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(hex_text(""), "");
    EXPECT_EQ(hex_key_items({{"ab", "7"}}), std::vector<std::string>{"6162=7"});
    EXPECT_TRUE(hex_key_items({}).empty());

    EXPECT_TRUE(stream_file_paths({}, "/s").empty());
    EXPECT_EQ(stream_file_paths({{"b", "2"}, {"a", "1"}}, "/s/"),
              (std::vector<std::pair<std::string, std::string>>{{"a", "/s//1"}, {"b", "/s//2"}}));

    const std::unordered_map<std::string, int> table{{"a", 1}, {"a/", 2}, {"a/b", 3}, {"ab/c", 4}};
    auto keys = keys_with_prefix(table, "a/");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a/", "a/b"}));
}

}  // namespace
}  // namespace letters
