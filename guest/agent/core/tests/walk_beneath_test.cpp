// The walked resolution answers as the kernel's openat2 does, and the agent's opens take it where
// openat2 is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "agent_harness.hpp"
#include "guest/agent/core/walk_beneath.hpp"
#include "guest/agent/files/served_paths.hpp"

namespace vellumd {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::write_file;

// RESOLVE_BENEATH is in all three sets, so leaving the start folder fails with each; they differ
// in whether links and mounts may be passed.
constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr std::uint64_t kNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
constexpr std::uint64_t kNoCrossing = kBeneath | RESOLVE_NO_XDEV;

// The errno of an open (0: it opened) and what it opened.
struct Outcome {
    // Device and inode together identify a file, so equal pairs mean both ways opened the same
    // one. They stay 0 after a failure, which lets failing cases be compared the same way.
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// Takes over the descriptor and closes it. It has to be called directly on the result of the open,
// because errno is read here.
Outcome outcome_of(int fd) {
    Outcome out;
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    struct stat info {};
    ::fstat(fd, &info);
    out.device = info.st_dev;
    out.inode = info.st_ino;
    ::close(fd);
    return out;
}

Outcome by_kernel(int dirfd, const char* path, int flags, std::uint64_t resolve) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a mode given without O_CREAT, whereas openat ignores it; that is why by_walk
    // can pass 0600 every time.
    how.mode = (flags & O_CREAT) != 0 ? 0600 : 0;
    how.resolve = resolve;
    // A rename or mount anywhere on the machine during a ".." makes the kernel ask for a retry.
    int fd = -1;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
    } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
    return outcome_of(fd);
}

Outcome by_walk(int dirfd, const char* path, int flags, std::uint64_t resolve) {
    return outcome_of(open_walking_beneath(dirfd, path, flags | O_CLOEXEC, 0600, resolve));
}

class WalkBeneath : public ::testing::Test {
  protected:
    // The tree holds one link for each way a resolution can go: staying beneath, passing through
    // "..", leaving the folder, being absolute, looping and pointing at nothing.
    void SetUp() override {
        root_ = make_temp_dir("walk-beneath");
        fs::create_directories(fs::path(root_) / "dir" / "sub");
        write_file(root_ + "/dir/file", "x");
        fs::create_symlink("file", fs::path(root_) / "dir" / "to-file");
        fs::create_symlink("sub/../file", fs::path(root_) / "dir" / "to-file-round");
        fs::create_symlink("/etc", fs::path(root_) / "dir" / "absolute");
        // Followed from dir, the first ".." reaches the start folder and the second would leave
        // it.
        fs::create_symlink("../../..", fs::path(root_) / "dir" / "out");
        fs::create_symlink("..", fs::path(root_) / "up");
        fs::create_symlink("loop", fs::path(root_) / "dir" / "loop");
        // dir/made does not exist at first; the last case of the table creates it through this
        // link.
        fs::create_symlink("dir/made", fs::path(root_) / "dangling");
        fs::create_directory_symlink("sub", fs::path(root_) / "dir" / "to-sub");
        // A path-only descriptor is enough as the start of a resolution and needs no read
        // permission on the folder.
        dirfd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirfd_, 0);
    }
    void TearDown() override {
        if (dirfd_ >= 0) ::close(dirfd_);
        fs::remove_all(root_);
    }

    std::string root_;
    int dirfd_ = -1;
};

TEST_F(WalkBeneath, AnswersAsTheKernelsResolution) {
    struct Case {
        const char* path;
        int flags;
        std::uint64_t resolve;
    };
    const Case cases[] = {
        {"dir/file", O_RDONLY, kBeneath},
        {"dir/sub/../file", O_RDONLY, kBeneath},
        {"dir/sub/", O_RDONLY | O_DIRECTORY, kBeneath},
        {"dir/sub/..", O_RDONLY | O_DIRECTORY, kBeneath},
        {".", O_PATH, kNoLinks},
        {"", O_RDONLY, kBeneath},
        {"../x", O_RDONLY, kBeneath},
        {"dir/../../x", O_RDONLY, kBeneath},
        {"/etc/passwd", O_RDONLY, kBeneath},
        {"dir/to-file", O_RDONLY, kBeneath},
        {"dir/to-file-round", O_RDONLY, kBeneath},
        {"dir/to-sub/", O_RDONLY | O_DIRECTORY, kBeneath},
        {"dir/to-file", O_RDONLY, kNoLinks},
        {"dir/to-sub/x", O_RDONLY, kNoLinks},
        {"dir/to-file", O_RDONLY | O_NOFOLLOW, kBeneath},
        {"dir/to-file", O_PATH | O_NOFOLLOW, kNoLinks},
        {"dir/to-file", O_PATH, kNoLinks},
        {"dir/absolute", O_RDONLY, kBeneath},
        {"dir/absolute/passwd", O_RDONLY, kBeneath},
        {"dir/out/x", O_RDONLY, kBeneath},
        {"up/x", O_RDONLY, kBeneath},
        {"dir/loop", O_RDONLY, kBeneath},
        {"dir/file/x", O_RDONLY, kBeneath},
        {"dir/missing", O_RDONLY, kBeneath},
        {"dir/new", O_WRONLY | O_CREAT, kNoLinks},
        {"dangling", O_WRONLY | O_CREAT | O_EXCL, kBeneath},
        {"dangling", O_WRONLY | O_CREAT, kNoLinks},
        {"dangling", O_WRONLY | O_CREAT, kBeneath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + std::string(" flags ") + std::to_string(c.flags) + " resolve " +
                     std::to_string(c.resolve));
        // The kernel goes first in the same tree. Where a case creates a file, the kernel makes it
        // and the walk then opens it, so the inodes must still agree.
        const Outcome kernel = by_kernel(dirfd_, c.path, c.flags, c.resolve);
        const Outcome walked = by_walk(dirfd_, c.path, c.flags, c.resolve);
        EXPECT_EQ(walked.error, kernel.error) << std::strerror(walked.error);
        EXPECT_EQ(walked.device, kernel.device);
        EXPECT_EQ(walked.inode, kernel.inode);
    }
}

TEST_F(WalkBeneath, CrossesAMountOnlyWhenAllowed) {
    int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    struct statx root_info {}, proc_info {};
    ::statx(top, "", AT_EMPTY_PATH, STATX_MNT_ID, &root_info);
    ::statx(top, "proc", 0, STATX_MNT_ID, &proc_info);
    // With /proc on the same mount as "/" there is no crossing to observe.
    if (root_info.stx_mnt_id == proc_info.stx_mnt_id) {
        ::close(top);
        GTEST_SKIP() << "/proc is not a mount of its own here";
    }
    for (std::uint64_t resolve : {kBeneath, kNoCrossing}) {
        // The first path crosses the mount at its final name, the second at an earlier one; the
        // walk checks these in different places.
        for (const char* path : {"proc", "proc/self/status"}) {
            SCOPED_TRACE(std::string(path) + " resolve " + std::to_string(resolve));
            const Outcome kernel = by_kernel(top, path, O_RDONLY, resolve);
            const Outcome walked = by_walk(top, path, O_RDONLY, resolve);
            EXPECT_EQ(walked.error, kernel.error) << std::strerror(walked.error);
        }
    }
    ::close(top);
}

// In a child that answers openat2 with ENOSYS, as the hosted VM does: the agent's opens still
// reach what lies beneath and nothing through a link.
TEST_F(WalkBeneath, TheAgentsOpensWalkWhereOpenat2IsRefused) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A seccomp filter cannot be taken off again, so it is put on a child only. The child leaves
    // through _exit, which keeps it from running the fixture's cleanup on the parent's tree; the
    // codes 10 to 14 tell which step failed.
    if (child == 0) {
        // Loads the call number and compares it: on openat2 the next statement answers ENOSYS,
        // otherwise that one is jumped over and the call is allowed.
        sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
        // Without this flag the kernel accepts a filter only from a privileged process.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
            ::_exit(10);
        open_how how{};
        // Shows that the filter is in force; otherwise the opens below could succeed through the
        // kernel and prove nothing about the walk.
        if (::syscall(SYS_openat2, dirfd_, "dir/file", &how, sizeof how) >= 0 || errno != ENOSYS) ::_exit(11);
        int fd = openat2_beneath(dirfd_, "dir/file", O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) ::_exit(12);
        ::close(fd);
        // The link leads out of the start folder, hence EXDEV; the next one stays inside but is a
        // link where none is allowed, hence ELOOP.
        if (openat2_beneath(dirfd_, "dir/out/x", O_RDONLY | O_CLOEXEC, 0) >= 0 || errno != EXDEV) ::_exit(13);
        if (openat2_resolving(dirfd_, "dir/to-sub", O_PATH | O_CLOEXEC, 0, kNoLinks) >= 0 || errno != ELOOP)
            ::_exit(14);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vellumd
