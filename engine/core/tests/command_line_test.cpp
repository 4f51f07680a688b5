/*
 * Feeds read_command_line argument lists and a development value directly, then checks the flags
 * and positionals it returns.
 */
#include <gtest/gtest.h>

#include "engine/core/command_line.hpp"

namespace engine {
namespace {

TEST(CommandLine, OptionsStandAnywhereAndUnknownOptionsAreDropped) {
    auto line = read_command_line({"--rescue", "run", "--dev", "--verbose"}, nullptr);
    EXPECT_TRUE(line.rescue);
    EXPECT_TRUE(line.development);
    EXPECT_EQ(line.positionals, (std::vector<std::string>{"run"}));
    // One dash and a letter is a positional, so it becomes the verb.
    EXPECT_EQ(read_command_line({"-h"}, nullptr).positionals, (std::vector<std::string>{"-h"}));
    // A lone dash stays a positional, while the bare double dash is dropped like an unknown
    // option.
    EXPECT_EQ(read_command_line({"-", "--"}, nullptr).positionals, (std::vector<std::string>{"-"}));
}

TEST(CommandLine, DevelopmentFromTheEnvironmentOnlyForExactlyOne) {
    struct Case {
        const char* value;
        bool development;
    };
    // Null means unset; "1 " fails because the whole text must match, so a numeric parse would not
    // do.
    for (auto c : {Case{nullptr, false}, Case{"1", true}, Case{"1 ", false}, Case{"yes", false}, Case{"", false}})
        EXPECT_EQ(read_command_line({"run"}, c.value).development, c.development) << (c.value ? c.value : "unset");
}

}  // namespace
}  // namespace engine
