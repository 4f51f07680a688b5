/*
 * Decides whether a path lies inside the mounted host share and makes folders there. The check and
 * both folder makers run the same walk, which compares the path's text with the share's and then
 * opens each name relative to the folder before it. Holding that folder by descriptor keeps each
 * step tied to what was already checked, even if names above it change meanwhile.
 */
#include "guest/agent/core/host_share_paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "guest/agent/core/mount_table.hpp"
#include "guest/agent/core/path_resolution.hpp"
#include "guest/agent/core/status.hpp"

namespace vellumd {

// share is filled in before the test, so the caller has the target even when the result is false.
bool host_share_mounted(char (&share)[kPathSize]) {
    copy_host_share_target(share);
    return share[0] != 0 && is_mount_point(share);
}

namespace {

enum class ShareWalk { check, make_parents, make_all };

// Walks a path below the share one name at a time, never through a link and never out of the
// share, making missing folders when asked. 0 when every name that exists is no link (a name
// still missing is fine unless it had to be made); otherwise the error.
int walk_in_host_share(const char* path, ShareWalk walk) {
    char share[kPathSize];
    copy_host_share_target(share);
    if (share[0] != '/' || path == nullptr || path[0] != '/') return EACCES;
    char resolved_share[kPathSize];
    // A share that resolves to "/" would admit every path.
    if (realpath_allow_missing(share, resolved_share) != 0 || std::strcmp(resolved_share, "/") == 0)
        return EACCES;
    std::size_t n = std::strlen(share);
    // A matching prefix is not enough: with the share /mnt/host, the path /mnt/hostile is refused
    // because 'i' follows the prefix. The share itself passes.
    if (std::strncmp(path, share, n) != 0 || (path[n] != 0 && path[n] != '/')) return EACCES;
    FdOwner folder(::open(share, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return EACCES;
    constexpr std::uint64_t kNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (const char* p = path + n; *p != 0;) {
        while (*p == '/') ++p;
        const char* end = p;
        while (*end != 0 && *end != '/') ++end;
        auto length = static_cast<std::size_t>(end - p);
        if (length == 0) break;
        if (length >= kPathSize) return ENAMETOOLONG;
        char name[kPathSize];
        std::memcpy(name, p, length);
        name[length] = 0;
        p = end;
        if (std::strcmp(name, ".") == 0) continue;
        if (std::strcmp(name, "..") == 0) return EACCES;
        // Trailing slashes do not count as another name: in "a/b//" b is last, so make_parents
        // does not create it.
        bool last = std::strspn(p, "/") == std::strlen(p);
        bool make = walk == ShareWalk::make_all || (walk == ShareWalk::make_parents && !last);
        int next = openat2_resolving(folder.fd, name, O_PATH | O_CLOEXEC, 0, kNoLinks);
        if (next < 0 && errno == ENOENT && make) {
            // EEXIST means someone else made the name since the open failed; the second open still
            // refuses it if it is a link.
            if (::mkdirat(folder.fd, name, 0755) != 0 && errno != EEXIST) return error_or_eio();
            next = openat2_resolving(folder.fd, name, O_PATH | O_CLOEXEC, 0, kNoLinks);
        }
        // Nothing can exist below a missing name, so the walk may stop here with success.
        if (next < 0) return errno == ENOENT && !make ? 0 : error_or_eio();
        FdOwner opened(next);
        // The folder just left moves into opened, which goes out of scope with this round.
        std::swap(folder.fd, opened.fd);
    }
    struct stat st {};
    // O_PATH opens plain files too, so the last name needs its own check for being a folder.
    if (walk == ShareWalk::make_all && (::fstat(folder.fd, &st) != 0 || !S_ISDIR(st.st_mode)))
        return ENOTDIR;
    return 0;
}

}  // namespace

bool path_in_host_share(const char* path) {
    return walk_in_host_share(path, ShareWalk::check) == 0;
}

int make_dirs_in_host_share(const char* path) {
    return walk_in_host_share(path, ShareWalk::make_all);
}

int make_parents_in_host_share(const char* path) {
    return walk_in_host_share(path, ShareWalk::make_parents);
}

// Puts the refusal into the reply text, so a caller needs only to pass the error on.
int require_in_host_share(const char* what, const char* path) {
    if (path_in_host_share(path)) return 0;
    set_reply_text("%s %s must be inside the mounted host share", what,
                   path != nullptr && *path != 0 ? path : "(none)");
    return EACCES;
}

}  // namespace vellumd
