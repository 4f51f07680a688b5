/*
 * Prepares each share as a detached mount copy and later attaches it by index. One descriptor is
 * kept per share in the order given, so the index is the share's place in that list. The ownership
 * mapping comes from a short-lived child that only supplies a user namespace, and it is set before
 * attaching because the kernel takes an idmapping only on a mount not yet attached. Closing the
 * descriptors drops copies that were never attached.
 */
#include "winhost/computecore/hosted_vm/share_trees.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hosted_vm {
namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_text(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // An id map must arrive in a single write, so a short one counts as failure.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// A user namespace in which the owner is the host ids `as_uid` and `as_gid` (the guest's root),
// so that through a mount idmapped with it the guest's root reads and writes as the owner; -1 with
// errno on failure.
int owner_as(uid_t uid, gid_t gid, uid_t as_uid, gid_t as_gid) {
    // The child reports through this pipe once it is in its new namespace; maps written sooner
    // would aim at the old one.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child < 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    if (child == 0) {
        close(ready[0]);
        char made = unshare(CLONE_NEWUSER) == 0 ? '1' : '0';
        (void)!write(ready[1], &made, 1);
        pause();
        _exit(0);
    }
    // With this end left open, a child that died before writing would leave the read below waiting
    // instead of at end of file.
    close(ready[1]);
    char made = 0;
    int fd = -1;
    if (read(ready[0], &made, 1) == 1 && made == '1') {
        const std::string proc = "/proc/" + std::to_string(child);
        // The fields are the id inside, the id outside and a count. For a folder owned by 1000 and
        // a guest root of 0 the line is "1000 0 1": files stored as 1000 appear as 0, and what 0
        // creates is stored as 1000.
        if (write_text(proc + "/uid_map", std::to_string(uid) + " " + std::to_string(as_uid) + " 1\n") &&
            write_text(proc + "/gid_map", std::to_string(gid) + " " + std::to_string(as_gid) + " 1\n"))
            fd = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    }
    int saved = errno;
    close(ready[0]);
    // The open descriptor keeps the namespace alive without the child.
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
    return fd;
}

}  // namespace

ShareTrees::~ShareTrees() {
    for (int fd : trees_) close(fd);
}

std::expected<void, std::string> ShareTrees::make(const std::vector<Share>& shares, uid_t uid, gid_t gid) {
    for (const Share& share : shares) {
        const std::string what = "Plan9 share " + share.name;
        // Not recursive: file systems mounted below the folder stay out of the copy.
        int tree = open_tree(AT_FDCWD, share.folder.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
        if (tree < 0) return std::unexpected(failure(what));
        // Kept before the checks, so the destructor closes it when one of them fails.
        trees_.push_back(tree);
        struct stat owner {};
        if (fstat(tree, &owner) != 0 || !S_ISDIR(owner.st_mode)) return std::unexpected(what + " is not a folder");
        int users = owner_as(owner.st_uid, owner.st_gid, uid, gid);
        if (users < 0) return std::unexpected(failure(what + ": user namespace"));
        mount_attr attributes{};
        // No link in the share is followed: the owner makes them, the guest's root would follow.
        attributes.attr_set = MOUNT_ATTR_IDMAP | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV |
                              MOUNT_ATTR_NOSYMFOLLOW | (share.read_only ? MOUNT_ATTR_RDONLY : 0);
        attributes.userns_fd = static_cast<std::uint64_t>(users);
        int set = mount_setattr(tree, "", AT_EMPTY_PATH, &attributes, sizeof attributes);
        int saved = errno;
        close(users);
        errno = saved;
        if (set != 0) return std::unexpected(failure(what + ": idmapped mount"));
    }
    return {};
}

std::expected<void, std::string> ShareTrees::attach(std::size_t index, const std::string& target) const {
    if (index >= trees_.size()) return std::unexpected("no Plan9 share " + std::to_string(index));
    if (move_mount(trees_[index], "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
        return std::unexpected(failure("Plan9 share at " + target));
    return {};
}

}  // namespace hosted_vm
