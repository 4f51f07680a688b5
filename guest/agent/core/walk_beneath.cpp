#include "guest/agent/core/walk_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace vellumd {
namespace {

// As the kernel's limit of links followed in one resolution.
constexpr int kLinkLimit = 40;

int open_retrying(int dirfd, const char* name, int flags, mode_t mode) {
    for (;;) {
        int fd = ::openat(dirfd, name, flags, mode);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) return fd;
    }
}

// Splits a path into its names in order, at the front of `names`; a trailing "/" becomes a final
// "." so that the name before it must be a folder.
void put_in_front(const std::string& path, std::deque<std::string>& names) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (!path.empty() && path.back() == '/') parts.emplace_back(".");
    names.insert(names.begin(), parts.begin(), parts.end());
}

struct Walk {
    int start;
    std::uint64_t resolve;
    std::uint64_t start_mount = 0;
    std::vector<int> held;  // the folders entered, innermost last
    int links = 0;

    Walk(int dirfd, std::uint64_t flags) : start(dirfd), resolve(flags) {}
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        for (int fd : held) ::close(fd);
    }

    int folder() const { return held.empty() ? start : held.back(); }

    // The type and mount of a path-only descriptor (the link itself for a link).
    bool status(int fd, struct statx& info) const {
        return ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &info) == 0;
    }

    bool crosses(const struct statx& info) const {
        return (resolve & RESOLVE_NO_XDEV) != 0 && info.stx_mnt_id != start_mount;
    }

    // Puts the link's target in front of the names still to walk; 0 or the error. Only its text
    // is followed, so a magic link of /proc leads nowhere it names no path to.
    int follow(int link, std::deque<std::string>& names) {
        if (++links > kLinkLimit) return ELOOP;
        char target[PATH_MAX];
        ssize_t n = ::readlinkat(link, "", target, sizeof target);
        if (n < 0) return errno != 0 ? errno : EIO;
        if (n == 0 || static_cast<std::size_t>(n) >= sizeof target) return ENOENT;
        if (target[0] == '/') return EXDEV;
        put_in_front(std::string(target, static_cast<std::size_t>(n)), names);
        return 0;
    }

    int fail(int error) const {
        errno = error;
        return -1;
    }
};

}  // namespace

int open_walking_beneath(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    if (path == nullptr || path[0] == 0) {
        errno = ENOENT;
        return -1;
    }
    if (path[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    Walk walk(dirfd, resolve);
    struct statx info {};
    if ((resolve & RESOLVE_NO_XDEV) != 0) {
        if (!walk.status(dirfd, info)) return -1;
        walk.start_mount = info.stx_mnt_id;
    }
    // O_CREAT | O_EXCL never follows the final name.
    const bool follow_last =
        (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
    std::deque<std::string> names;
    put_in_front(path, names);
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        const bool last = names.empty();
        if (name == "." || name == "..") {
            if (name == "..") {
                if (walk.held.empty()) return walk.fail(EXDEV);
                ::close(walk.held.back());
                walk.held.pop_back();
            }
            if (last) return open_retrying(walk.folder(), ".", flags, mode);
            continue;
        }
        int probe = open_retrying(walk.folder(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (probe < 0) {
            if (errno != ENOENT || !last) return -1;
        } else {
            if (!walk.status(probe, info)) {
                int error = errno;
                ::close(probe);
                return walk.fail(error);
            }
            if (S_ISLNK(info.stx_mode) && (!last || follow_last)) {
                int error = (resolve & RESOLVE_NO_SYMLINKS) != 0 ? ELOOP : walk.follow(probe, names);
                ::close(probe);
                if (error != 0) return walk.fail(error);
                continue;
            }
            if (!S_ISLNK(info.stx_mode) && walk.crosses(info)) {
                ::close(probe);
                return walk.fail(EXDEV);
            }
            if (!last) {
                if (!S_ISDIR(info.stx_mode)) {
                    ::close(probe);
                    return walk.fail(ENOTDIR);
                }
                walk.held.push_back(probe);
                continue;
            }
            ::close(probe);
        }
        // The final name, never followed here: a link put in its place since the probe fails.
        int fd = open_retrying(walk.folder(), name.c_str(), flags | O_NOFOLLOW, mode);
        if (fd < 0) return -1;
        if ((resolve & RESOLVE_NO_XDEV) != 0 || (flags & O_PATH) != 0) {
            int error = 0;
            if (!walk.status(fd, info))
                error = errno != 0 ? errno : EIO;
            else if (S_ISLNK(info.stx_mode) && follow_last)
                error = ELOOP;
            else if (walk.crosses(info))
                error = EXDEV;
            if (error != 0) {
                ::close(fd);
                return walk.fail(error);
            }
        }
        return fd;
    }
    return open_retrying(walk.folder(), ".", flags, mode);
}

}  // namespace vellumd
