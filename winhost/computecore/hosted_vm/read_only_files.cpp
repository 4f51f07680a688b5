/*
 * Guards single files of a share in two ways: a read-only mount laid over one name, and the
 * immutable flag on the inode, which holds for every name. Both find the file from a share
 * descriptor through the same confined lookup and accept regular files alone. The binds belong to
 * the mount namespace they are made in, while the flags are undone through descriptors the object
 * keeps open. A failure part way leaves the files before it guarded.
 */
#include "winhost/computecore/hosted_vm/read_only_files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qvwin/base/fd.hpp"
#include "qvwin/compute/vm_folder_hold.hpp"

namespace hosted_vm {
namespace {

using qvwin::Fd;

std::string failure(const std::string& what, const std::string& file) {
    return what + " " + file + ": " + std::strerror(errno);
}

// The file below the share, never through a link and never outside it.
int open_beneath(int share, const std::string& file, std::uint64_t flags = O_PATH) {
    // The kernel refuses stray values in this struct, so it starts zeroed. A path such as ../x or
    // /x fails instead of leaving the share, but mounts below it may be crossed, which the check
    // after a bind relies on.
    open_how how{};
    how.flags = flags | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, share, file.c_str(), &how, sizeof how));
}

std::expected<void, std::string> bind_read_only(int share, const std::string& file) {
    Fd target(open_beneath(share, file));
    if (target.get() < 0) return std::unexpected(failure("read-only file", file));
    struct stat info {};
    if (fstat(target.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected("read-only file " + file + " is not a regular file");
    // A copy of the mount with the file as its root, attached nowhere yet: the attributes go on
    // before any path leads to it, so the copy is never reachable while writable.
    Fd tree(open_tree(target.get(), "", AT_EMPTY_PATH | OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
    if (tree.get() < 0) return std::unexpected(failure("cannot copy the mount of", file));
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attributes, sizeof attributes) != 0)
        return std::unexpected(failure("cannot make read-only", file));
    if (move_mount(tree.get(), "", target.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        return std::unexpected(failure("cannot bind read-only", file));
    // What a path lookup now finds there must be the read-only copy.
    Fd check(open_beneath(share, file));
    struct statvfs mounted {};
    if (check.get() < 0 || fstatvfs(check.get(), &mounted) != 0 || (mounted.f_flag & ST_RDONLY) == 0)
        return std::unexpected("read-only file " + file + " is still writable");
    return {};
}

// The share folder may be named by a handle its caller holds (/proc/<pid>/fd/<n>), which names
// nothing once that process is gone: the record keeps the path that handle leads to on the host.
std::string host_path_of(const std::string& folder) {
    char resolved[PATH_MAX];
    // A name that does not resolve is kept as given.
    return ::realpath(folder.c_str(), resolved) != nullptr ? std::string(resolved) : folder;
}

bool flags_call(int fd, unsigned long request, int& flags) {
    return ioctl(fd, request, &flags) == 0;
}

}  // namespace

// Reads the flags afresh and clears one bit, so other flags changed meanwhile survive. The open
// descriptor reaches the same inode even if its path leads elsewhere by now.
ImmutableFiles::~ImmutableFiles() {
    for (int fd : marked_) {
        int flags = 0;
        if (flags_call(fd, FS_IOC_GETFLAGS, flags)) {
            flags &= ~FS_IMMUTABLE_FL;
            flags_call(fd, FS_IOC_SETFLAGS, flags);
        }
        close(fd);
    }
}

std::expected<void, std::string> ImmutableFiles::mark(int share, const std::string& folder,
                                                      const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        // Flag requests fail on an O_PATH descriptor, hence a real open; O_NONBLOCK keeps a FIFO
        // from stalling it before the type check.
        int fd = open_beneath(share, file, O_RDONLY | O_NONBLOCK);
        if (fd < 0) return std::unexpected(failure("read-only file", file));
        struct stat info {};
        int flags = 0;
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            close(fd);
            return std::unexpected("read-only file " + file + " is not a regular file");
        }
        // A file flagged already never enters marked_, so the destructor leaves its flag alone; a
        // file listed twice is likewise marked and recorded once.
        if (!flags_call(fd, FS_IOC_GETFLAGS, flags) || (flags & FS_IMMUTABLE_FL) != 0) {
            close(fd);
            continue;
        }
        flags |= FS_IMMUTABLE_FL;
        if (!flags_call(fd, FS_IOC_SETFLAGS, flags)) {
            close(fd);
            if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == EROFS)
                continue;
            return std::unexpected(failure("cannot make immutable", file));
        }
        marked_.push_back(fd);
        qvwin::record_immutable_file(vm_dir_, fd, host_path_of(folder) + "/" + file);
    }
    return {};
}

std::expected<void, std::string> bind_read_only_files(const std::string& share_at,
                                                      const std::vector<std::string>& files) {
    if (files.empty()) return {};
    // Must come before the binds, which on a shared mount would propagate to its peers.
    if (mount(nullptr, share_at.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::unexpected("cannot make " + share_at + " private: " + std::strerror(errno));
    Fd share(open(share_at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (share.get() < 0) return std::unexpected(failure("cannot open", share_at));
    for (const std::string& file : files)
        if (auto bound = bind_read_only(share.get(), file); !bound) return bound;
    return {};
}

}  // namespace hosted_vm
