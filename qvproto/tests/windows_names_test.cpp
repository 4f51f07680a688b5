/*
 * Checks the mapping between guest file names and their Windows forms. A table of pairs runs
 * through both functions, then single calls pin the private-use and cut-off sequences that must
 * pass through or turn back.
 */
#include <gtest/gtest.h>

#include "qvproto/windows_names.hpp"

namespace qvproto {
namespace {

TEST(WindowsNames, BothDirections) {
    // A literal is split where the next letter would extend the hex escape before it, as between
    // "\xBA" and "b".
    const struct {
        std::string guest;
        std::string windows;
    } cases[] = {
        {"a:b", "a\xEF\x80\xBA" "b"},
        {"report.", "report\xEF\x80\xAE"},
        {"notes  ", "notes\xEF\x80\xA0\xEF\x80\xA0"},
        {"a b.c", "a b.c"},
        {"..", "\xEF\x80\xAE\xEF\x80\xAE"},
        {std::string("\x01*?<>|\"\\", 8),
         "\xEF\x80\x81\xEF\x80\xAA\xEF\x80\xBF\xEF\x80\xBC\xEF\x80\xBE\xEF\x81\xBC\xEF\x80\xA2\xEF\x81\x9C"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"", ""},
    };
    // Running each row both ways also proves that its guest name survives the round trip.
    for (const auto& c : cases) {
        EXPECT_EQ(to_windows_name(c.guest), c.windows) << c.guest;
        EXPECT_EQ(to_guest_name(c.windows), c.guest) << c.guest;
    }
}

TEST(WindowsNames, PrivateUseForms) {
    EXPECT_EQ(to_guest_name("a\xEF\x80\xA0" "b"), "a b");        // U+F020 in the middle
    EXPECT_EQ(to_guest_name("\xEF\x81\x81"), "\xEF\x81\x81");    // U+F041: A is not reserved
    EXPECT_EQ(to_windows_name("\xEF\x81\x81"), "\xEF\x81\x81");
    EXPECT_EQ(to_guest_name("\xEF\x84\xBA"), "\xEF\x84\xBA");    // U+F13A is outside the range
    EXPECT_EQ(to_guest_name("x\xEF\x80"), "x\xEF\x80");          // cut-off sequence is copied
}

}  // namespace
}  // namespace qvproto
