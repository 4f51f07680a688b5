/*
 * Checks the registry text functions and the store beneath them, then a few UTF-8 helpers. Each
 * registry test writes keys and values under its own host root and reads them back through the
 * query functions, so its steps are linked only by what the store holds. The order of steps
 * matters: later checks depend on what earlier writes, deletes or a host restart left behind. The
 * test of access rights also runs part of its checks in a child process under another user.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qvwin/registry/registry.hpp"
#include "qvwin/registry/registry_store.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace qvwin {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

class RegistryTest : public ::testing::Test {
protected:
    // A plain member is enough to keep tests apart, since GoogleTest builds a new fixture object
    // for each test.
    testing::TempHostRoot host;
};

TEST_F(RegistryTest, TextsRoundTripAndKeepInsertionOrder) {
    ASSERT_TRUE(write_hklm_text("SOFTWARE\\Kestrelvane\\Apps", "zeta", "1"));
    ASSERT_TRUE(write_hklm_text("SOFTWARE\\Kestrelvane\\Apps", "Alpha", "\xe4\xb8\xad\xe6\x96\x87"));
    // Names match without letter case and keep their place when replaced.
    ASSERT_TRUE(write_hklm_text("software\\KESTRELVANE\\apps", "ZETA", "2"));
    EXPECT_EQ(read_hklm_text("SOFTWARE\\Kestrelvane\\Apps", "zeta"), "2");
    EXPECT_EQ(read_hklm_text("SOFTWARE\\Kestrelvane\\Apps", "alpha"), "\xe4\xb8\xad\xe6\x96\x87");
    // Replacing through "ZETA" changed the data alone: the name keeps its first spelling and its
    // first place in the list.
    EXPECT_EQ(list_hklm_values("SOFTWARE\\Kestrelvane\\Apps"),
              (Values{{"zeta", "2"}, {"Alpha", "\xe4\xb8\xad\xe6\x96\x87"}}));
    EXPECT_TRUE(hklm_key_exists("SOFTWARE\\Kestrelvane"));
    EXPECT_FALSE(hklm_key_exists("SOFTWARE\\Other"));
    EXPECT_EQ(read_hklm_text("SOFTWARE\\Kestrelvane\\Apps", "missing"), std::nullopt);
    EXPECT_EQ(read_hklm_text("SOFTWARE\\Missing", "zeta"), std::nullopt);

    ASSERT_TRUE(delete_hklm_value("SOFTWARE\\Kestrelvane\\Apps", "Zeta"));
    EXPECT_EQ(list_hklm_values("SOFTWARE\\Kestrelvane\\Apps"),
              (Values{{"Alpha", "\xe4\xb8\xad\xe6\x96\x87"}}));
    // The value is already gone here. Deleting a missing value, or one below a missing key, counts
    // as success, and listing a missing key gives an empty list and not an error.
    EXPECT_TRUE(delete_hklm_value("SOFTWARE\\Kestrelvane\\Apps", "zeta"));
    EXPECT_TRUE(delete_hklm_value("SOFTWARE\\Missing\\Key", "zeta"));
    EXPECT_EQ(list_hklm_values("SOFTWARE\\Missing"), Values{});

    // The result has two layers: the outer one tells of a failure, the inner one whether the key
    // exists, so an absent key is a success without a value. The access kept with an open key also
    // carries the 64-bit view flag, which was not asked for.
    auto key = open_hklm_key("SOFTWARE\\Kestrelvane", kKeyRead);
    ASSERT_TRUE(key && key->has_value());
    EXPECT_EQ((*key)->access, kKeyRead | kKeyWow64_64Key);
    auto none = open_hklm_key("SOFTWARE\\Nothing", kKeyRead);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST_F(RegistryTest, KeyNamesCannotLeaveTheStore) {
    // Only the backslash separates keys, so "a/../../b" is a single key name. Used as a path it
    // would climb out of its folder. "%2F" looks like an escaped slash and must come back
    // unchanged as well.
    for (const char* name : {"..", ".", "a/../../b", "%2F"}) {
        std::string key = std::string("SOFTWARE\\") + name;
        ASSERT_TRUE(write_hklm_text(key, "v", name)) << name;
        EXPECT_EQ(read_hklm_text(key, "v"), name);
    }
    EXPECT_FALSE(std::filesystem::exists(host.path() / "registry" / "b"));
    // An empty part between two backslashes is refused, and so is a part of 256 characters, one
    // more than Windows allows in a key name.
    EXPECT_FALSE(write_hklm_text("SOFTWARE\\\\double", "v", "x"));
    EXPECT_FALSE(write_hklm_text("SOFTWARE\\" + std::string(256, 'k'), "v", "x"));
}

TEST_F(RegistryTest, ReadAndListLimits) {
    const std::string key = "SOFTWARE\\Limits";
    // 1,023 units and the terminating NUL make 1,024, the most a read returns. One more character
    // and the read gives nothing, though the value is stored and still listed.
    ASSERT_TRUE(write_hklm_text(key, "ok", std::string(1023, 'a')));
    ASSERT_TRUE(write_hklm_text(key, "long", std::string(1024, 'a')));
    // Characters outside the basic plane take two UTF-16 units each.
    std::string wide;
    // 512 characters at two units each are 1,024 units, so the NUL takes this value over the read
    // limit.
    for (int i = 0; i < 512; ++i) wide += "\xf0\x9f\x98\x80";
    ASSERT_TRUE(write_hklm_text(key, "wide", wide));
    EXPECT_EQ(read_hklm_text(key, "ok")->size(), 1023u);
    EXPECT_EQ(read_hklm_text(key, "long"), std::nullopt);
    EXPECT_EQ(read_hklm_text(key, "wide"), std::nullopt);
    EXPECT_EQ(list_hklm_values(key)->size(), 3u);  // 2,048 bytes of data fit the list buffer

    ASSERT_TRUE(write_hklm_text(key, "huge", std::string(2048, 'b')));  // 4,098 bytes with NUL
    // One value that is too large fails the whole list instead of being left out, so it has to go
    // before the limit on names can be tested.
    EXPECT_EQ(list_hklm_values(key).error(), kErrorMoreData);
    ASSERT_TRUE(delete_hklm_value(key, "huge"));
    ASSERT_TRUE(write_hklm_text(key, std::string(512, 'n'), "x"));
    EXPECT_EQ(list_hklm_values(key).error(), kErrorMoreData);
    ASSERT_TRUE(delete_hklm_value(key, std::string(512, 'n')));
    // 511 characters and a NUL fill 512 units, the longest value name the list takes.
    ASSERT_TRUE(write_hklm_text(key, std::string(511, 'n'), "x"));
    EXPECT_TRUE(list_hklm_values(key));
}

TEST_F(RegistryTest, OtherValueTypesAndStrayTerminators) {
    auto store = RegistryStore::hklm();
    const std::string key = "SYSTEM\\Kinds";
    ASSERT_TRUE(store.create_key(key, false));
    // These values go straight to the store because the text functions cannot write them. The
    // explicit lengths keep the embedded NULs, at which a plain C string would end.
    ASSERT_TRUE(store.set_value(key, {"Count", kRegDword, std::string("\x01\x00\x00\x00", 4)}));
    ASSERT_TRUE(store.set_value(key, {"Padded", kRegSz, std::string("abc\0\0\0", 6)}));
    ASSERT_TRUE(store.set_value(key, {"Bad", kRegSz, std::string("a\xff\0", 3)}));
    // A number is no text, so reading it gives nothing, while the list keeps its name with an
    // empty text. Trailing NULs are dropped, and the invalid byte 0xFF becomes U+FFFD (ef bf bd).
    EXPECT_EQ(read_hklm_text(key, "Count"), std::nullopt);
    EXPECT_EQ(list_hklm_values(key),
              (Values{{"Count", ""}, {"Padded", "abc"}, {"Bad", "a\xef\xbf\xbd"}}));
    EXPECT_EQ(read_hklm_text(key, "Bad"), "a\xef\xbf\xbd");
}

TEST_F(RegistryTest, DeletingTrees) {
    ASSERT_TRUE(write_hklm_text("SOFTWARE\\K\\A\\B", "v", "1"));
    ASSERT_TRUE(write_hklm_text("SOFTWARE\\K\\A", "v", "1"));
    // This subkey lies in the volatile tree and its parent in the persistent one, so deleting A
    // has to clear both.
    ASSERT_TRUE(create_volatile_key("SOFTWARE\\K\\A\\V", {{"v", "1"}}));
    ASSERT_TRUE(delete_hklm_tree("SOFTWARE\\K\\A"));
    EXPECT_FALSE(hklm_key_exists("SOFTWARE\\K\\A"));
    EXPECT_FALSE(hklm_key_exists("SOFTWARE\\K\\A\\V"));
    EXPECT_TRUE(hklm_key_exists("SOFTWARE\\K"));
    // Deleting a tree that is gone, or whose parents never existed, succeeds.
    EXPECT_TRUE(delete_hklm_tree("SOFTWARE\\K\\A"));
    EXPECT_TRUE(delete_hklm_tree("SOFTWARE\\Nowhere\\At\\All"));
    EXPECT_TRUE(delete_hklm_tree("Toplevel"));
}

TEST_F(RegistryTest, VolatileKeysVanishWhenTheHostRestarts) {
    ASSERT_TRUE(write_hklm_text("SOFTWARE\\Kestrelvane", "InstallRoot", "C:\\x"));
    ASSERT_TRUE(create_volatile_key("SOFTWARE\\Kestrelvane\\Disks\\disk3",
                                    {{"Engine", "disk"}, {"Owner", "app"}}));
    // Disks came into being only as the missing parent of a volatile key, which makes it volatile
    // too.
    EXPECT_EQ(*RegistryStore::hklm().key_is_volatile("SOFTWARE\\Kestrelvane\\Disks"), true);
    EXPECT_EQ(*RegistryStore::hklm().key_is_volatile("SOFTWARE\\Kestrelvane"), false);
    EXPECT_EQ(list_hklm_values("SOFTWARE\\Kestrelvane\\Disks\\disk3"),
              (Values{{"Engine", "disk"}, {"Owner", "app"}}));
    // A persistent key may not live below a volatile one.
    EXPECT_EQ(write_hklm_text("SOFTWARE\\Kestrelvane\\Disks\\disk3\\Sub", "v", "1").error(),
              kErrorChildMustBeVolatile);
    // An existing persistent key stays persistent.
    ASSERT_TRUE(create_volatile_key("SOFTWARE\\Kestrelvane", {{"Extra", "1"}}));

    host.restart_host();
    EXPECT_FALSE(hklm_key_exists("SOFTWARE\\Kestrelvane\\Disks\\disk3"));
    EXPECT_FALSE(hklm_key_exists("SOFTWARE\\Kestrelvane\\Disks"));
    EXPECT_EQ(read_hklm_text("SOFTWARE\\Kestrelvane", "InstallRoot"), "C:\\x");
    // Extra was written through create_volatile_key but survives, because its key was already
    // persistent.
    EXPECT_EQ(read_hklm_text("SOFTWARE\\Kestrelvane", "Extra"), "1");
}

// HKLM is for everyone to read and for root alone to change, whatever the writer's umask.
TEST_F(RegistryTest, EveryoneReadsOnlyRootWrites) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::filesystem::permissions(host.path(), std::filesystem::perms(0755));
    // Tries both extremes: a umask of 077 would close new files to other users, and 0 would let
    // them write. The store has to give the same access in both cases.
    mode_t old_mask = ::umask(077);
    ASSERT_TRUE(write_hklm_text("SOFTWARE\\Kestrelvane\\Engine", "Version", "1.2"));
    ::umask(0);
    ASSERT_TRUE(create_volatile_key("SOFTWARE\\Kestrelvane\\Disks\\disk3", {{"Engine", "disk"}}));
    ::umask(old_mask);

    // Root is given up in a child so that the test process keeps it. Each failed check has its own
    // exit code, since an assertion failing in the child would not reach the parent's results.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        if (read_hklm_text("SOFTWARE\\Kestrelvane\\Engine", "Version") != "1.2") ::_exit(11);
        if (list_hklm_values("SOFTWARE\\Kestrelvane\\Disks\\disk3") != Values{{"Engine", "disk"}}) ::_exit(12);
        auto write = write_hklm_text("SOFTWARE\\Kestrelvane\\Engine", "Version", "6.6");
        // 5 is the Windows error for access denied.
        if (write || write.error() != 5) ::_exit(13);
        if (create_volatile_key("SOFTWARE\\Kestrelvane\\Disks\\disk4", {})) ::_exit(14);
        if (delete_hklm_value("SOFTWARE\\Kestrelvane\\Disks\\disk3", "Engine")) ::_exit(15);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to compare.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_hklm_text("SOFTWARE\\Kestrelvane\\Engine", "Version"), "1.2");
}

TEST(Utf8Text, LowerCasingAndLengths) {
    EXPECT_EQ(unicode_lower("C:\\IMAGES\\\xc3\x84RGER.IMG"), "c:\\images\\\xc3\xa4rger.img");
    EXPECT_EQ(unicode_lower("\xc4\xb0"), "i\xcc\x87");                 // capital I with dot
    // A capital sigma that ends a word becomes the final form, while one standing alone becomes
    // the ordinary small sigma, so lower-casing depends on the neighbouring letters.
    EXPECT_EQ(unicode_lower("\xce\x9f\xce\xa3 \xce\xa3"), "\xce\xbf\xcf\x82 \xcf\x83");
    // One unit for "a", two for the emoji and one for the replacement of the invalid byte make 4.
    EXPECT_EQ(utf16_length("a\xf0\x9f\x98\x80\xff"), 4u);
    // C0 AF is an overlong spelling of "/". Each of its bytes is replaced on its own, so no slash
    // comes out.
    EXPECT_EQ(sanitize_utf8("\xc0\xaf" "b"), "\xef\xbf\xbd\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace qvwin
