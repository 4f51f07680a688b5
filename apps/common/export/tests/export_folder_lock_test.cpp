// Two exports into one folder at once, from two processes of one user or of two users sharing
// the folder: the second is refused in the user's language and the first goes on untouched.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "apps/common/export/export_folder.hpp"
#include "export_fixture.hpp"

namespace apps::testing {
namespace {

constexpr std::uint64_t kLockedChunk = 1048576;
constexpr int kWaitMs = 30000;

// Waits for one byte on the descriptor, at most the bound.
bool await_byte(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, kWaitMs) == 1 && ::read(fd, &byte, 1) == 1;
}

// The child's exit status, killing it when it does not end within the bound.
int await_child(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ExportFolderLockTest : public ExportTest {};

TEST_F(ExportFolderLockTest, ASecondExportIntoTheSameFolderIsRefused) {
    source.files = {{"/vol/a.bin", {pattern_bytes(3 * kLockedChunk, 1)}},
                    {"/vol/b.bin", {pattern_bytes(200000, 2)}}};
    // A folder both users may write, as a shared folder is.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    std::filesystem::permissions(target, std::filesystem::perms::all);
    struct Case {
        const char* name;
        uid_t uid;
    };
    for (Case c : {Case{"the same user", ::geteuid()}, Case{"another user", 65534}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(target / "vol");
        std::filesystem::remove_all(export_folder_path(target));
        int started[2];
        int release[2];
        ASSERT_EQ(::pipe(started), 0);
        ASSERT_EQ(::pipe(release), 0);
        pid_t first = ::fork();
        ASSERT_GE(first, 0);
        if (first == 0) {
            // Holds its copy of a.bin open in the middle until the second run has been refused.
            source.on_read = [&](std::string_view path, std::uint64_t offset) {
                if (path != "/vol/a.bin" || offset != kLockedChunk) return;
                (void)!::write(started[1], "s", 1);
                if (!await_byte(release[0])) ::_exit(3);
            };
            auto summary = run({"/vol"});
            ::_exit(summary && summary->copied_count == 2 ? 0 : 1);
        }
        ASSERT_TRUE(await_byte(started[0]));
        pid_t second = ::fork();
        ASSERT_GE(second, 0);
        if (second == 0) {
            if (c.uid != ::geteuid() && (::setresgid(c.uid, c.uid, c.uid) != 0 ||
                                         ::setresuid(c.uid, c.uid, c.uid) != 0))
                ::_exit(4);
            current_language = 2;  // English
            source.on_read = [](std::string_view, std::uint64_t) { ::_exit(5); };
            auto summary = run({"/vol"});
            const std::string refused = fmt::format(
                "Another export is using {}. Wait until it ends before choosing this location "
                "again, or choose another location.",
                target.string());
            if (summary) ::_exit(6);
            if (summary.error() != refused) {
                std::fprintf(stderr, "refused with: %s\n", summary.error().text().c_str());
                ::_exit(7);
            }
            ::_exit(0);
        }
        EXPECT_EQ(await_child(second), 0);
        ASSERT_EQ(::write(release[1], "r", 1), 1);
        EXPECT_EQ(await_child(first), 0);
        for (int fd : {started[0], started[1], release[0], release[1]}) ::close(fd);
        EXPECT_TRUE(local("vol/a.bin") == source.files["/vol/a.bin"].bytes);
        EXPECT_TRUE(local("vol/b.bin") == source.files["/vol/b.bin"].bytes);
        EXPECT_EQ(target_files(), (std::set<std::string>{"vol/a.bin", "vol/b.bin"}));
        // The first run's lock went with it: a third run starts.
        ASSERT_TRUE(run({"/vol"}));
    }
}

}  // namespace
}  // namespace apps::testing
