/*
 * Turns a request path into a descriptor confined to one served root. resolve_served_path picks
 * the root from the path's prefix, cleans the rest and opens the root; the openers then pass that
 * descriptor and the relative text, carried together in ServedPath, to openat2. open_for_create is
 * the general way in, and open_served_directory builds on it. Driver files below /proc/fs/ntfs3
 * take a separate route, by full path and with their own writability check. Public functions
 * report 0 or an errno value, while the helpers that return a descriptor signal failure with -1
 * and errno.
 */
#include "guest/agent/files/served_paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/agent/core/path_resolution.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"

namespace vellumd {

ServedPath::~ServedPath() { close_root(); }

// Resetting to -1 makes a second call do nothing, so resolving again into a used ServedPath and
// destroying it later cannot close the same number twice.
void ServedPath::close_root() {
    if (root_fd >= 0) ::close(root_fd);
    root_fd = -1;
}

namespace {

// True when path equals prefix or continues with "/" after it.
bool has_prefix(const char* path, const char* prefix, const char*& rest) {
    std::size_t n = std::strlen(prefix);
    if (std::strncmp(path, prefix, n) != 0) return false;
    // The character after the prefix must end a component: with prefix "/mnt/a", "/mnt/a" and
    // "/mnt/a/x" match but "/mnt/ab" does not.
    if (path[n] != 0 && path[n] != '/') return false;
    // rest points into path and is valid only as long as path is; it is empty when both are equal.
    rest = path + n;
    return true;
}

// Rebuilds rest component by component, so "//docs/./a.txt/" becomes "docs/a.txt". The result has
// no leading, trailing or doubled slash, which the splitting at the last slash in open_beneath and
// make_parents_beneath relies on.
int normalise(const char* request_path, const char* rest, char (&relative)[kPathSize]) {
    std::size_t used = 0;
    relative[0] = 0;
    const char* p = rest;
    while (*p != 0) {
        while (*p == '/') ++p;
        const char* end = p;
        while (*end != 0 && *end != '/') ++end;
        auto c = static_cast<std::size_t>(end - p);
        // Reached with only slashes left, as in "docs/".
        if (c == 0) break;
        if (c == 1 && p[0] == '.') {
            p = end;
            continue;
        }
        // Refused outright, not folded into the component before it: if that one is a symbolic
        // link, the text and the kernel would disagree on where ".." leads. Names such as "..."
        // pass.
        if (c == 2 && p[0] == '.' && p[1] == '.') {
            set_reply_text("%s: \"..\" is not allowed", request_path);
            return EACCES;
        }
        // The 2 covers a separator and the terminating zero, so both writes below stay inside the
        // array.
        if (used + c + 2 > kPathSize) return ENAMETOOLONG;
        if (used > 0) relative[used++] = '/';
        std::memcpy(relative + used, p, c);
        used += c;
        relative[used] = 0;
        p = end;
    }
    // The root itself is written as ".", which openat2 accepts where an empty path would fail.
    // Callers compare with "." to recognise it.
    if (used == 0) std::snprintf(relative, kPathSize, ".");
    return 0;
}

// A volume root counts as mounted when it is the root of a mount. Every request asks, so the
// kernel's own mark answers in one call; without it, a root on another file system than its
// parent (or "/") counts.
bool root_is_mounted(int root_fd) {
    struct statx info {};
    // The mask tells whether the kernel reports this attribute at all; a clear bit in
    // stx_attributes means "not a mount root" only when the mask bit is set.
    if (::statx(root_fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &info) == 0 &&
        (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    struct stat self {}, parent {};
    if (::fstat(root_fd, &self) != 0 || ::fstatat(root_fd, "..", &parent, 0) != 0) return false;
    // Equal inode numbers on the same device mean ".." leads back to the directory itself, which
    // is so for "/".
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Accepts exactly one component followed by label or volinfo: "/proc/fs/ntfs3/sdb1/label" gives
// volume "sdb1". Comparing from the first slash to the end of the text rules out deeper paths.
bool ntfs_driver_file(const char* path, char (&volume)[kPathSize]) {
    const char* rest = nullptr;
    constexpr const char kPrefix[] = "/proc/fs/ntfs3/";
    if (std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return false;
    rest = path + sizeof kPrefix - 1;
    const char* slash = std::strchr(rest, '/');
    // A leading dot is refused so that "." or ".." cannot stand in for the volume and lead
    // elsewhere in /proc.
    if (slash == nullptr || slash == rest || rest[0] == '.') return false;
    if (std::strcmp(slash, "/label") != 0 && std::strcmp(slash, "/volinfo") != 0) return false;
    auto n = static_cast<std::size_t>(slash - rest);
    if (n >= kPathSize) return false;
    std::memcpy(volume, rest, n);
    volume[n] = 0;
    return true;
}

// Compares the last component only, so "/dev/sdb1" names volume "sdb1".
bool device_names_volume(const char* device, const char* volume) {
    const char* slash = std::strrchr(device, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : device, volume) == 0;
}

// A label write reaches the volume itself, so it needs a writable session (or legacy export) on it.
bool ntfs_volume_writable(const char* volume) {
    for (const DriveSession& s : session_table) {
        if (s.in_use != 0 && s.mounted != 0 && s.read_only == 0 && s.readonly_fallback == 0 &&
            device_names_volume(s.device, volume)) {
            return true;
        }
    }
    // The legacy export's texts are read under their lock, held until the comparison is done.
    std::lock_guard guard(status_text_lock);
    const LegacyExport& legacy = agent_status.legacy;
    return legacy.target[0] != 0 && legacy.readonly_fallback == 0 && device_names_volume(legacy.device, volume);
}

// A null operation means a read and skips both writability checks; any other is the verb used in
// the refusal text.
int open_ntfs_driver_file(const char* path, const char* volume, int flags, const char* operation, int& fd) {
    if (operation != nullptr) {
        int rc = refuse_read_only(operation);
        if (rc != 0) return rc;
        if (!ntfs_volume_writable(volume)) {
            set_reply_text("%s refused: the drive is served read-only", operation);
            return EROFS;
        }
    }
    // The driver provides these files, so the flags that create or truncate are dropped and a
    // write goes to the existing entry. O_NOFOLLOW refuses a link as the last component.
    fd = ::open(path, (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int rc = error_or_eio();
        set_reply_text("open %s failed: %s", path, std::strerror(rc));
        return rc;
    }
    return 0;
}

// A file the host shares read-only is bound over itself, a mount of its own below the share: the
// one mount a path in the share may cross into. Any other (a volume mounted there) stays out.
int open_in_host_share(const ServedPath& served, int flags, mode_t mode) {
    int fd = openat2_beneath(served.root_fd, served.relative, flags, mode);
    // Only EXDEV is looked at further; every other failure is final and its errno goes to the
    // caller.
    if (fd >= 0 || errno != EXDEV) return fd;
    constexpr std::uint64_t kCrossing = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // The probe resolves with mount crossing allowed but uses O_PATH, so the item can be examined
    // before anything is opened for reading or writing, or created.
    FdOwner probe(openat2_resolving(served.root_fd, served.relative, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, kCrossing));
    struct statx info {};
    struct statvfs volume {};
    // All must hold: a regular file, itself the root of a mount, on a read-only mount. A file
    // inside a volume mounted in the share fails the mount root test, and a mounted directory
    // fails the regular file test.
    if (probe.fd < 0 || ::statx(probe.fd, "", AT_EMPTY_PATH, STATX_TYPE, &info) != 0 ||
        ::fstatvfs(probe.fd, &volume) != 0 || !S_ISREG(info.stx_mode) ||
        (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 || (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0 ||
        (volume.f_flag & ST_RDONLY) == 0) {
        // Restores the first answer, since the probe's calls may have changed errno.
        errno = EXDEV;
        return -1;
    }
    return openat2_resolving(served.root_fd, served.relative, flags, mode, kCrossing);
}

}  // namespace

// On success served owns an open root and relative is clean; on failure root_fd is -1. The text is
// checked before the root is opened, so a bad path costs no open.
int resolve_served_path(const char* path, ServedPath& served) {
    served.close_root();
    served.in_host_share = 0;
    char root[kPathSize];
    const char* rest = nullptr;
    bool check_mount = true;
    constexpr std::size_t kVolLength = 21;  // "/run/kestrelvane/vol/"
    // Session volumes are named by their id: the component after the prefix selects the root, and
    // what follows becomes the relative path. With nothing after the id, rest is empty and the
    // root itself is meant.
    if (std::strncmp(path, kVolumePrefix, kVolLength) == 0) {
        const char* id = path + kVolLength;
        const char* end = std::strchr(id, '/');
        std::size_t n = end != nullptr ? static_cast<std::size_t>(end - id) : std::strlen(id);
        char session_id[64];
        if (n >= sizeof session_id) n = sizeof session_id - 1;
        std::memcpy(session_id, id, n);
        session_id[n] = 0;
        if (!valid_session_id(session_id)) {
            set_reply_text("%s is not on a served drive", path);
            return EACCES;
        }
        std::snprintf(root, sizeof root, "%s%s", kVolumePrefix, session_id);
        rest = id + n;
    } else {
        char legacy[kPathSize];
        char share[kPathSize];
        copy_legacy_target(legacy);
        copy_host_share_target(share);
        // The legacy target is an alias: its paths are served from kExportSource. The length test
        // keeps an unset target out, because an empty prefix would match every absolute path.
        if (std::strlen(legacy) >= 2 && has_prefix(path, legacy, rest)) {
            std::snprintf(root, sizeof root, "%s", kExportSource);
        } else if (has_prefix(path, kExportSource, rest)) {
            std::snprintf(root, sizeof root, "%s", kExportSource);
        } else if (std::strlen(share) >= 2 && has_prefix(path, share, rest)) {
            std::snprintf(root, sizeof root, "%s", share);
            served.in_host_share = 1;
            // The share may be a plain directory, so it is not required to be a mount root.
            check_mount = false;
        } else {
            set_reply_text("%s is outside the served volumes", path);
            return EACCES;
        }
    }
    int rc = normalise(path, rest, served.relative);
    if (rc != 0) return rc;
    // A path-only descriptor: everything below is opened relative to it and its status read,
    // which it allows without the file system's own open and release of the directory.
    served.root_fd = ::open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (served.root_fd < 0) {
        int err = errno;
        set_reply_text("open %s failed: %s", root, std::strerror(err != 0 ? err : EIO));
        // A missing root directory is reported like an unmounted volume, so callers see one code
        // for both.
        return err == ENOENT ? ENOTCONN : (err != 0 ? err : EIO);
    }
    if (check_mount && !root_is_mounted(served.root_fd)) {
        served.close_root();
        set_reply_text("%s: no volume is mounted there", root);
        return ENOTCONN;
    }
    return 0;
}

int resolve_absolute(const char* path, ServedPath& served) {
    if (path[0] != '/') {
        set_reply_text("%s is not an absolute path", path);
        return EINVAL;
    }
    return resolve_served_path(path, served);
}

// Splits relative at its last slash and opens the parent: "a/b/c" gives an open "a/b" and the name
// "c", and "c" alone gives the root. The root has no name below itself and returns EINVAL. The
// caller closes parent_fd.
int open_beneath(const ServedPath& served, int& parent_fd, char (&name)[kPathSize]) {
    parent_fd = -1;
    if (std::strcmp(served.relative, ".") == 0) return EINVAL;
    char parent[kPathSize];
    const char* slash = std::strrchr(served.relative, '/');
    if (slash == nullptr) {
        std::snprintf(parent, sizeof parent, ".");
        std::snprintf(name, sizeof name, "%s", served.relative);
    } else {
        auto n = static_cast<std::size_t>(slash - served.relative);
        std::memcpy(parent, served.relative, n);
        parent[n] = 0;
        if (std::strlen(slash + 1) >= sizeof name) return ENAMETOOLONG;
        std::snprintf(name, sizeof name, "%s", slash + 1);
    }
    parent_fd = openat2_beneath(served.root_fd, parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (parent_fd < 0) return error_or_eio();
    return 0;
}

// Creates each missing level from the top down. With skip_last, "a/b/c" leaves "a/b": the loop
// stops at the slash to make "a" in ".", then at the terminating zero to make "b" in "a".
int make_parents_beneath(const ServedPath& served, bool skip_last) {
    char text[kPathSize];
    std::snprintf(text, sizeof text, "%s", served.relative);
    if (skip_last) {
        char* slash = std::strrchr(text, '/');
        if (slash == nullptr) return 0;
        *slash = 0;
    }
    if (std::strcmp(text, ".") == 0) return 0;
    std::size_t n = std::strlen(text);
    // Running to n inclusive lets the terminating zero end the last component.
    for (std::size_t i = 1; i <= n; ++i) {
        if (text[i] != '/' && text[i] != 0) continue;
        char prefix[kPathSize];
        std::memcpy(prefix, text, i);
        prefix[i] = 0;
        char parent[kPathSize];
        const char* name = prefix;
        char* slash = std::strrchr(prefix, '/');
        if (slash == nullptr) {
            std::snprintf(parent, sizeof parent, ".");
        } else {
            *slash = 0;
            std::snprintf(parent, sizeof parent, "%s", prefix);
            name = slash + 1;
        }
        // Each parent is resolved again beneath the root, so a link among the levels cannot carry
        // the mkdir outside.
        FdOwner dir(openat2_beneath(served.root_fd, parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (dir.fd < 0) return error_or_eio();
        // An existing name is accepted, which also covers another process making it first.
        if (::mkdirat(dir.fd, name, 0755) != 0 && errno != EEXIST) return error_or_eio();
    }
    return 0;
}

// Also serves plain opens: flags decide what happens, a null operation skips the read-only
// refusal, and prepare_parent allows missing directories to be made. The caller owns fd when 0 is
// returned.
int open_for_create(const char* path, int flags, mode_t mode, const char* operation, bool prepare_parent,
                    int& fd) {
    fd = -1;
    char volume[kPathSize];
    if (ntfs_driver_file(path, volume)) return open_ntfs_driver_file(path, volume, flags, operation, fd);
    ServedPath served;
    int rc = resolve_absolute(path, served);
    if (rc != 0) return rc;
    // The host share is exempt from the drives' read-only refusal; its own mounts decide there.
    if (operation != nullptr && served.in_host_share == 0) {
        rc = refuse_read_only(operation);
        if (rc != 0) return rc;
    }
    // Parents almost always exist: try the open first and make them only when it fails, so
    // the common write costs no directory open and mkdir of each parent.
    auto open_it = [&] {
        return served.in_host_share != 0 ? open_in_host_share(served, flags | O_CLOEXEC, mode)
                                         : openat2_beneath(served.root_fd, served.relative, flags | O_CLOEXEC, mode);
    };
    // An exclusive create that finds its name taken has its answer: no parent is missing.
    if (prepare_parent) {
        fd = open_it();
        if (fd >= 0) return 0;
        if (errno == EEXIST) {
            rc = EEXIST;
            set_reply_text("open %s failed: %s", path, std::strerror(rc));
            return rc;
        }
        // Any other failure leads here, not just a missing parent; if the cause was different, the
        // second open reports it.
        rc = make_parents_beneath(served, true);
        if (rc != 0) {
            set_reply_text("prepare parent for %s failed: %s", path, std::strerror(rc));
            return rc;
        }
    }
    fd = open_it();
    if (fd < 0) {
        rc = error_or_eio();
        set_reply_text("open %s failed: %s", path, std::strerror(rc));
        return rc;
    }
    return 0;
}

// On success the stream owns the descriptor, so the caller ends both with closedir.
int open_served_directory(const char* path, DIR*& dir) {
    dir = nullptr;
    int fd = -1;
    int rc = open_for_create(path, O_RDONLY | O_DIRECTORY, 0, nullptr, false, fd);
    if (rc != 0) return rc;
    dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Taken before the close, which may change errno.
        rc = error_or_eio();
        ::close(fd);
        set_reply_text("opendir %s failed: %s", path, std::strerror(rc));
        return rc;
    }
    return 0;
}

namespace {

// Stays on the volume and beneath the directory being emptied.
int open_directory_beneath(int dirfd, const char* name, const struct stat& item) {
    // item is the status of the entry to enter. A device different from the directory's means
    // another volume is mounted there, and its contents must not be deleted.
    struct stat self {};
    if (::fstat(dirfd, &self) != 0 || self.st_dev != item.st_dev) {
        errno = EXDEV;
        return -1;
    }
    return openat2_beneath(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

}  // namespace

// The opener passed in decides which directories the removal may enter.
int remove_tree_at(int dirfd, const char* name) { return remove_tree_with(dirfd, name, open_directory_beneath); }

}  // namespace vellumd
