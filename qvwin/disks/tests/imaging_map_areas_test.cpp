/*
 * Checks how the text of an imaging map becomes a list of unread byte ranges, and how those ranges
 * are used. Ranges are half-open pairs, so {4096, 8192} ends before byte 8192. Parsing is tried
 * first on literal text, then through the lookup of a map file beside an image, and last comes the
 * overlap test that takes a finished list. A map that cannot be read whole gives an error text,
 * while an image with no map gives an empty list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qvwin/base/tests/temp_host_root.hpp"
#include "qvwin/disks/imaging_map_areas.hpp"

namespace qvwin {
namespace {

namespace fs = std::filesystem;
using Areas = std::vector<UnreadArea>;
using namespace std::string_view_literals;

TEST(ImagingMapAreas, EveryBlockNotFinishedIsUnreadMergedAndClippedToTheImage) {
    // The blocks at 0x10000, 69632 (0x11000) and 0x12000 have three different unfinished marks but
    // touch each other, so they come out as one area ending at 0x13000. The decimal line also has
    // leading blanks and a carriage return, which must not make it fail.
    const char* map =
        "# Mapfile. Created by the imaging pass\n"
        "# current_pos  current_status  current_pass\n"
        "0x00030000     +               1\n"
        "#      pos        size  status\n"
        "0x00000000  0x00010000  +\n"
        "0x00010000  0x00001000  ?\n"
        "  69632       4096      *  \r\n"
        "0x00012000  0x00001000  /\n"
        "0x00013000  0x0000D000  +\n"
        "0x00020000  0x00000200  -\n"
        "0x00020200  0x0000FE00  +\n"
        "0x00030000  0x00010000  -\n";
    EXPECT_EQ(parse_imaging_map_areas(map, 0x40000),
              (Areas{{0x10000, 0x13000}, {0x20000, 0x20200}, {0x30000, 0x40000}}));
    // An image shorter than the disk (its unread end was never written) keeps what lies in it.
    EXPECT_EQ(parse_imaging_map_areas(map, 0x30100),
              (Areas{{0x10000, 0x13000}, {0x20000, 0x20200}, {0x30000, 0x30100}}));
    // The image ends exactly where the second area starts, so that area is dropped and not kept as
    // an empty range.
    EXPECT_EQ(parse_imaging_map_areas(map, 0x20000), (Areas{{0x10000, 0x13000}}));
    // An older map's status line has no pass.
    EXPECT_EQ(parse_imaging_map_areas("0 +\n0 4096 +\n", 4096), Areas{});
}

TEST(ImagingMapAreas, AMapThatDoesNotReadWholeIsAnError) {
    struct Case {
        std::string_view map;
        const char* error;
    };
    // Each map is read against an image of 8192 bytes. Blocks must join without a gap (8192 after
    // 4096) or an overlap (2048 after 4096), and must not be empty. The size 0xFFFFFFFFFFFFFFFF
    // would wrap 64 bits when added to 4096. The sv suffix keeps the text after the embedded zero
    // byte in the view.
    const Case cases[] = {
        {"", "it has no status line"},
        {"# only comments\n", "it has no status line"},
        {"0 + 1 extra\n0 8192 +\n", "line 1 is no status line"},
        {"zero + 1\n0 8192 +\n", "line 1 is no status line"},
        {"0 + 1\n0 8192\n", "line 2 is no block"},
        {"0 + 1\n0 4096 +\n4096 4096 x\n", "line 3 is no block"},
        {"0 + 1\n0 4096 +\n4096 4096 - more\n", "line 3 is no block"},
        {"0 + 1\n0 4096 +\n-4096 4096 -\n", "line 3 is no block"},
        {"0 + 1\n0 4096 +\n4096 4096 \0\n"sv, "line 3 is no block"},
        {"0 + 1\n0 4096 +\n0x1G00 4096 -\n", "line 3 is no block"},
        {"0 + 1\n0 4096 +\n8192 4096 -\n", "line 3 does not follow the block before it"},
        {"0 + 1\n0 4096 +\n2048 6144 -\n", "line 3 does not follow the block before it"},
        {"0 + 1\n0 4096 +\n4096 0 -\n4096 4096 +\n", "line 3 does not follow the block before it"},
        {"0 + 1\n0 4096 +\n4096 0xFFFFFFFFFFFFFFFF -\n",
         "line 3 does not follow the block before it"},
        {"0 + 1\n0 4096 +\n", "it covers 4096 bytes of an image of 8192"},
        {"0 + 1\n", "it covers 0 bytes of an image of 8192"},
    };
    for (const Case& c : cases) {
        auto areas = parse_imaging_map_areas(c.map, 8192);
        ASSERT_FALSE(areas) << c.map;
        EXPECT_EQ(areas.error(), c.error) << c.map;
    }
}

TEST(ImagingMapAreas, TheMapIsTheOneBesideAnImgImage) {
    testing::TempHostRoot host;
    const fs::path image = host.path() / "Disk-1-image.img";
    std::ofstream(host.path() / "Disk-1-image.map") << "0 + 1\n0 4096 +\n4096 4096 -\n";
    EXPECT_EQ(read_imaging_map_areas(image.string(), 8192), (Areas{{4096, 8192}}));
    // No map beside it, or another kind of image: nothing is known unread.
    EXPECT_EQ(read_imaging_map_areas((host.path() / "other.img").string(), 8192), Areas{});
    // Neither name may be picked up for a .vhd image: this text would fail to parse, and the
    // Disk-1-image.map written above would report an unread area.
    std::ofstream(host.path() / "Disk-1-image.vhd.map") << "not a map";
    EXPECT_EQ(read_imaging_map_areas((host.path() / "Disk-1-image.vhd").string(), 8192), Areas{});

    auto torn = read_imaging_map_areas(image.string(), 16384);
    ASSERT_FALSE(torn);
    EXPECT_EQ(torn.error(), "the imaging map " + (host.path() / "Disk-1-image.map").string() +
                                " does not read: it covers 8192 bytes of an image of 16384");
    // A directory under the map's name is an error, unlike a missing map, which means nothing is
    // known unread.
    fs::create_directory(host.path() / "folder.map");
    EXPECT_FALSE(read_imaging_map_areas((host.path() / "folder.img").string(), 8192));
}

TEST(ImagingMapAreas, ARequestTouchesAnAreaWhenTheyShareAByte) {
    const Areas areas{{4096, 8192}, {16384, 16896}};
    struct Case {
        std::uint64_t offset, length;
        bool touches;
    };
    // The first area starts at byte 4096: a request of 4096 bytes from 0 stops just short of it,
    // one of 4097 reaches it. 8192+8192 fills the gap between both areas and touches neither. A
    // request of length zero touches nothing, even at 5000, inside an area.
    const Case cases[] = {
        {0, 4096, false},    {0, 4097, true},    {4096, 1, true},     {8191, 1, true},
        {8192, 8192, false}, {8192, 8193, true}, {16000, 1000, true}, {16896, 4096, false},
        {0, 1u << 20, true}, {5000, 0, false},   {16895, 1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(touches_unread_area(areas, c.offset, c.length), c.touches)
            << c.offset << "+" << c.length;
    EXPECT_FALSE(touches_unread_area({}, 0, 1u << 20));
}

}  // namespace
}  // namespace qvwin
