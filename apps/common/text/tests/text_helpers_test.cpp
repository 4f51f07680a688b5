// Numbers read from texts the guest and the engine write.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "apps/common/text/text_helpers.hpp"

namespace apps {
namespace {

TEST(TextHelpers, UnsignedNumbers) {
    struct Case {
        std::string_view text;
        std::uint64_t value;
    };
    // One leading plus is accepted; a minus, a blank inside or any other leftover character makes
    // the whole text 0. The two long numbers sit on either side of the 64-bit limit: the first
    // fits, the next one gives 0.
    const Case cases[] = {{"+12", 12},
                          {"-1", 0},
                          {"1 2", 0},
                          {"", 0},
                          {"+", 0},
                          {"++1", 0},
                          {"18446744073709551615", 18446744073709551615ull},
                          {"18446744073709551616", 0},
                          {"0x10", 0},
                          {"१२", 0}};
    for (const Case& c : cases) EXPECT_EQ(read_unsigned(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace apps
