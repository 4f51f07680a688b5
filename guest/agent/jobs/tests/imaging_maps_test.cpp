// Whether an imaging map as read is whole.
#include <gtest/gtest.h>

#include <string>

#include "guest/agent/jobs/imaging_maps.hpp"

namespace vellumd {
namespace {

// Hands map texts and a device size to imaging_map_is_whole and compares its yes or no with a
// table. Accepted texts keep a status line followed by blocks that join without gap or overlap
// from 0 to the device's end; each refused row breaks that in one way. Number base, blank lines,
// comments and line ends do not matter.
TEST(ImagingMapWhole, ParsesTheStatusLineAndTheBlocksCoverTheDevice) {
    // The tool's own map of a 4 MiB device, in the form it writes.
    const std::string written =
        "# Mapfile. Created by the imaging tool\n# current_pos  current_status  current_pass\n"
        "0x00200000     ?               1\n#      pos        size  status\n"
        "0x00000000  0x00200000  +\n0x00200000  0x00010000  -\n0x00210000  0x001F0000  ?\n";
    // The blocks in written add up to exactly this: 2097152 + 65536 + 2031616 = 4194304.
    const long long device = 4 << 20;
    struct Case {
        const char* what;
        std::string text;
        bool whole;
    } cases[] = {
        {"as written", written, true},
        {"decimal, blank lines, comments and CRLF",
         "\r\n# c\r\n  2097152 * 2\r\n\r\n0 2097152 +\r\n2097152 2097152 /\r\n", true},
        {"without the last newline", written.substr(0, written.size() - 1), true},
        {"cut inside the last block line", written.substr(0, written.size() - 3), false},
        {"cut after a whole block line", written.substr(0, written.find("0x00210000")), false},
        {"cut inside the status line", written.substr(0, written.find("     ?")), false},
        {"empty", "", false},
        {"only comments", "# Mapfile\n", false},
        {"no blocks", "0x0 ? 1\n", false},
        {"a gap", "0 + 1\n0 1048576 +\n2097152 2097152 ?\n", false},
        {"an overlap", "0 + 1\n0 3145728 +\n2097152 2097152 ?\n", false},
        {"beyond the device", "0 + 1\n0 4194304 +\n4194304 512 ?\n", false},
        {"a state outside the five", "0 + 1\n0 4194304 x\n", false},
        {"a block size of zero", "0 + 1\n0 0 ?\n0 4194304 +\n", false},
        {"a negative size", "0 + 1\n0 -1 ?\n", false},
        {"a number with junk after it", "0 + 1\n0 4194304q +\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(imaging_map_is_whole(c.text, device), c.whole) << c.what;
    }
    // The same text is refused for a device one 512-byte sector longer, because its last block
    // ends at 4194304 and not at 4194816.
    EXPECT_FALSE(imaging_map_is_whole(written, device + 512));
}

}  // namespace
}  // namespace vellumd
