/*
 * Opens paths through the raw openat2 system call, falling back to a walk by name, and makes paths
 * canonical by resolving the longest prefix that exists. Whether the call is refused is remembered
 * for the whole process, so after the first refusal later opens go straight to the walk.
 */
#include "guest/agent/core/path_resolution.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/agent/core/walk_beneath.hpp"

namespace vellumd {

FdOwner::~FdOwner() {
    if (fd >= 0) ::close(fd);
}

// Hands the descriptor to the caller, who must then close it; the destructor sees -1 and does
// nothing.
int FdOwner::release() {
    int out = fd;
    fd = -1;
    return out;
}

int openat2_resolving(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    // Where openat2 is refused (the hosted VM), once and for all: the same resolution by walking.
    static std::atomic<bool> refused{false};
    // Relaxed order is enough because the flag guards no other data: a thread that misses it just
    // meets ENOSYS itself.
    if (refused.load(std::memory_order_relaxed)) return open_walking_beneath(dirfd, path, flags, mode, resolve);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = resolve;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno == ENOSYS) {
            refused.store(true, std::memory_order_relaxed);
            return open_walking_beneath(dirfd, path, flags, mode, resolve);
        }
        // The kernel returns EAGAIN when a rename or mount elsewhere raced with a limited lookup,
        // so trying again can succeed.
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

int openat2_beneath(int dirfd, const char* path, int flags, mode_t mode) {
    return openat2_resolving(dirfd, path, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
}

int realpath_allow_missing(const char* path, char (&out)[kPathSize]) {
    std::size_t total = std::strlen(path);
    if (total >= kPathSize) return ENAMETOOLONG;
    char prefix[kPathSize];
    std::memcpy(prefix, path, total + 1);
    const char* tail = path + total;
    char canonical[PATH_MAX];
    // Drops one name per round until the rest resolves. If only /mnt/a exists, "/mnt/a/new/file"
    // ends with prefix "/mnt/a" and tail "/new/file".
    for (;;) {
        errno = 0;
        if (::realpath(prefix[0] != 0 ? prefix : "/", canonical) != nullptr) break;
        if (errno != ENOENT && errno != ENOTDIR) return error_or_eio();
        char* slash = std::strrchr(prefix, '/');
        if (slash == nullptr) return ENOENT;
        const char* cut = slash + 1;
        // The tail is appended as plain text, so a dot name below a missing directory would stay
        // unresolved in the result.
        if (std::strcmp(cut, ".") == 0 || std::strcmp(cut, "..") == 0) return EACCES;
        tail = path + (slash - prefix);
        *slash = 0;
    }
    const char* head = canonical;
    // Keeps root from doubling the slash: "/" and "/new" give "/new".
    if (std::strcmp(canonical, "/") == 0 && tail[0] == '/') head = "";
    int n = std::snprintf(out, sizeof out, "%s%s", head, tail);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof out) return ENAMETOOLONG;
    return 0;
}

}  // namespace vellumd
