#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "qvproto/guest_client.hpp"
#include "qvproto/guest_replies.hpp"

namespace qvproto {
namespace {

TEST(ListingPagingLine, ReadsTheLineTheAgentWrites) {
    struct Case {
        const char* line;
        std::optional<std::uint64_t> next;
    };
    const Case cases[] = {
        {"more=1&next_offset=4096", 4096},
        {"more=1&next_offset=0", 0},
        {"more=1&next_offset=18446744073709551615", UINT64_MAX},
        {"more=1&next_offset=4096&name=control", 4096},  // pairs after it are passed over
        {"more=1&next_offset=x", 0},                     // a paging line naming no readable offset
        {"more=1&next_offset=12abc", 0},
        {"more=1&next_offset=", 0},
        {"more=1&next_offset=-1", 0},
        {"more=1&next_offset=18446744073709551616", 0},
        {"more=1", 0},
        {"more=1&offset=5", 0},
        {"more=2&next_offset=9", std::nullopt},
        {"more=12&next_offset=9", std::nullopt},
        {"more=&next_offset=9", std::nullopt},
        {"name=more=1&next_offset=9", std::nullopt},
        {"next_offset=9&more=1", std::nullopt},  // the agent writes more first
        {"name=a&path=%2Fa", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(listing_next_offset(c.line), c.next) << c.line;
}

// Beside the table, seeded lines read as a form: a paging line is one whose first pair is more=1,
// and its offset the decimal next_offset the form holds.
TEST(ListingPagingLine, AgreesWithTheFormReader) {
    std::mt19937_64 random(20261218);
    const char* keys[] = {"more", "next_offset", "name", "size"};
    const char* values[] = {"1", "0", "2", "4096", "x", "", "77"};
    for (int i = 0; i < 2000; ++i) {
        std::string line;
        const int pairs = static_cast<int>(random() % 4);
        for (int p = 0; p < pairs; ++p) {
            if (p != 0) line += '&';
            line += keys[random() % 4];
            line += '=';
            line += random() % 5 == 0 ? std::to_string(random()) : values[random() % 7];
        }
        const TextMap form = decode_form(line);
        const bool paging = line.starts_with("more=1&") || line == "more=1";
        std::optional<std::uint64_t> expected;
        if (paging) {
            // The last next_offset given counts, as the form keeps it.
            const std::string digits = text_map_get(form, listing::next_offset).value_or("");
            std::uint64_t offset = 0;
            bool number = !digits.empty() && digits.size() <= 20 &&
                          digits.find_first_not_of("0123456789") == std::string::npos;
            if (number) {
                try {
                    offset = std::stoull(digits);
                } catch (...) {
                    number = false;
                }
            }
            expected = number ? offset : 0;
        }
        EXPECT_EQ(listing_next_offset(line), expected) << line;
    }
}

}  // namespace
}  // namespace qvproto
