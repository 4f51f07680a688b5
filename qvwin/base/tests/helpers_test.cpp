/*
 * Checks the base helpers through their public functions: error texts, GUID formatting and
 * parsing, folder identity, path comparison, UTF-16 to UTF-8 conversion, file copies and detached
 * shell commands. The tests share no state and run in any order. Those that touch files do so in
 * temporary folders removed at scope end, and the recorded deletions go under the simulated host
 * root that TempHostRoot puts in the environment.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "qvwin/base/guid.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/base/tests/test_support.hpp"
#include "qvwin/base/win_error.hpp"
#include "qvwin/registry/registry_store.hpp"
#include "qvwin/service/service_manager.hpp"

namespace qvwin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads bytes unchanged; a file that cannot be opened gives an empty string, so compare with
// non-empty content.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every Windows or Winsock number the engine can show carries its Windows text.
TEST(WinErrors, EveryNumberTheEngineShowsHasItsText) {
    std::vector<std::uint32_t> codes = {
        kErrorFileNotFound, kErrorPathNotFound, kErrorAccessDenied, kErrorNotReady, kErrorDevNotExist,
        kErrorInvalidParameter, kErrorBrokenPipe, kErrorInsufficientBuffer, kErrorBusy, kErrorAlreadyExists,
        kErrorPipeBusy, kErrorNoData, kErrorPipeNotConnected, kErrorNoSuchDevice, kErrorIoDevice,
        kErrorDeviceNotConnected, kWsaENotConn, kWsaETimedOut, kWsaEConnRefused, kErrorMoreData, kErrorBadDb,
        kErrorChildMustBeVolatile, kErrorCallNotImplemented, kErrorInvalidName, kErrorServiceRequestTimeout,
        kErrorServiceAlreadyRunning, kErrorServiceDisabled, kErrorServiceDoesNotExist, kErrorServiceNotActive,
        kErrorFailedServiceControllerConnect, kErrorServiceSpecificError, kErrorProcessAborted,
        kErrorServiceExists,
        1, 6, 31, 32, 33, 161, 535, 1336, 1368};
    // Linux errno values end at 133, so the loop passes each one through both mappings; whatever
    // number comes out must have a text as well.
    for (int err = 1; err < 134; ++err) {
        codes.push_back(win_error_from_errno(err));
        codes.push_back(wsa_error_from_errno(err));
    }
    for (auto code : codes) EXPECT_FALSE(win_error_message(code).starts_with("Unknown error")) << code;
    EXPECT_EQ(win_error(1063).to_string(),
              "The service process could not connect to the service controller. (os error 1063)");
    // 0x427 is 1063 in hexadecimal (4 * 256 + 39), so both calls ask for one message. An unlisted
    // number is shown in hexadecimal instead: 4242 becomes 0x1092.
    EXPECT_EQ(win_error_message(0x427), win_error_message(1063));
    EXPECT_EQ(win_error_message(4242), "Unknown error (0x1092)");
}

TEST(Guids, FormatParseAndRandom) {
    GUID g{1, 2, 3, {0xAB, 0xCD, 0, 1, 2, 3, 4, 5}};
    EXPECT_EQ(format_guid(g), "00000001-0002-0003-abcd-000102030405");
    for (const char* text : {"{00000001-0002-0003-ABCD-000102030405}",
                             "00000001-0002-0003-abcd-000102030405",
                             "0000000100020003abcd000102030405"}) {
        auto parsed = parse_guid_hex(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, g) << text;
    }
    // Exactly 32 hex digits are required: this text has 31 and the next one 33.
    EXPECT_FALSE(parse_guid_hex("0000000100020003abcd00010203040"));
    EXPECT_FALSE(parse_guid_hex("0000000100020003abcd0001020304055"));
    EXPECT_EQ(keep_hex_digits("{x1-fG}"), "1f");
    auto a = random_guid(), b = random_guid();
    EXPECT_NE(a, b);
    for (auto& r : {a, b}) {
        std::string t = format_guid(r);
        // The text is grouped 8-4-4-4-12, so index 14 opens the third group, which holds the
        // version digit (4 for random), and index 19 opens the fourth, whose top bits are the
        // variant, leaving 8, 9, a or b.
        EXPECT_EQ(t[14], '4');
        EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
    }
}

TEST(SystemHelpers, FileIdentity) {
    testing::TempDir dir;
    auto folder = dir.path() / "work";
    fs::create_directory(folder);
    auto id = file_identity(folder.string());
    ASSERT_TRUE(id);
    // Compared with the canonical path, since the temporary folder might itself be reached through
    // a link.
    EXPECT_EQ(id->first, fs::canonical(folder).string());
    EXPECT_TRUE(id->second.valid());

    fs::create_directory_symlink(folder, dir.path() / "link");
    std::ofstream(dir.path() / "file") << "x";
    // The link leads to a folder that was accepted above, so its refusal shows that the link
    // itself is examined and not followed.
    for (auto p : {dir.path() / "link", dir.path() / "file"}) {
        auto r = file_identity(p.string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, p.string() + " is a link or not a folder");
    }
    auto missing = file_identity((dir.path() / "nope").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code, 2);
}

TEST(SystemHelpers, PathsTextsAndFiles) {
    // With a drive letter, case, slash direction and a trailing separator make no difference.
    // Native paths also ignore "." and a trailing slash, but case and the leading root count.
    EXPECT_TRUE(path_eq("C:\\Program Files\\Kestrelvane", "c:/program files/kestrelvane\\"));
    EXPECT_TRUE(path_eq("/opt/kv/./bin", "/opt/kv/bin/"));
    EXPECT_FALSE(path_eq("/opt/KV", "/opt/kv"));
    EXPECT_FALSE(path_eq("/opt/kv", "opt/kv"));
    for (const char* yes : {"C:\\x", "d:/", "\\\\server\\share", "\\\\?\\C:\\x", "/var/x"})
        EXPECT_TRUE(is_absolute_path(yes)) << yes;
    // "C:x" is relative to the drive's current folder, and "\\server" names no share, so neither
    // is absolute.
    for (const char* no : {"C:", "C:x", "x\\y", "\\\\server", "", "relative/x"})
        EXPECT_FALSE(is_absolute_path(no)) << no;

    // D83D DE00 is a surrogate pair for U+1F600 and becomes four bytes; the D800 before 'b' has no
    // partner and becomes U+FFFD (EF BF BD). The zero ends the text.
    const char16_t text[] = {u'a', 0x4E2D, 0xD83D, 0xDE00, 0xD800, u'b', 0};
    // The literal is split before "b" because b is a hex digit and would otherwise be read as part
    // of \xBD.
    EXPECT_EQ(wide_text_to_owned(text), "a\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD" "b");
    EXPECT_EQ(wide_text_to_owned(nullptr), "");

    testing::TempHostRoot root;
    auto src = root.path() / "src";
    std::ofstream(src) << "data";
    ASSERT_TRUE(qvwin::copy_file(src, root.path() / "dst"));
    EXPECT_EQ(read_all(root.path() / "dst"), "data");
    EXPECT_FALSE(qvwin::copy_file(root.path() / "missing", root.path() / "dst2"));
    fs::create_directories(root.path() / "tree" / "sub");
    std::ofstream(root.path() / "tree" / "sub" / "f") << "x";
    delete_at_restart(root.path() / "tree");
    auto pending = pending_deletes_at_restart();
    // One entry each for f, sub and tree, contents before their folder, so that a folder is
    // already empty when its turn comes.
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending.back(), (root.path() / "tree").string());
    EXPECT_EQ(pending.front(), (root.path() / "tree" / "sub" / "f").string());
    ASSERT_TRUE(remove_tree(root.path() / "tree"));
    EXPECT_FALSE(fs::exists(root.path() / "tree"));

    // The apostrophe would end a plainly single-quoted word, so the file appears under this name
    // only if shell_quote handles it.
    auto marker = root.path() / "it's here";
    ASSERT_TRUE(start_detached_shell("sleep 0.1; touch -- " + shell_quote(marker.string()), root.path()));
    // The command is never waited for, so the test polls for its result, for about two seconds at
    // most (100 * 20 ms).
    for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(marker));

    EXPECT_GT(logical_processor_count(), 0u);
    EXPECT_EQ(own_executable_folder(), fs::read_symlink("/proc/self/exe").parent_path());
    EXPECT_EQ(is_elevated(), ::geteuid() == 0);
}

}  // namespace
}  // namespace qvwin
