#include "qvwin/compute/vm_share_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qvwin {
namespace {

bool write_text(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// A user namespace of a child made for the purpose, mapping root alone (an idmapping needs a
// mapping); -1 with errno on failure. The child is gone on return, its namespace held by the
// descriptor.
int new_user_namespace() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return -1;
    }
    if (child == 0) {
        const char made = ::unshare(CLONE_NEWUSER) == 0 ? '1' : '0';
        (void)!::write(ready[1], &made, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char made = 0;
    int fd = -1;
    const std::string proc = fmt::format("/proc/{}", child);
    if (::read(ready[0], &made, 1) == 1 && made == '1' &&
        write_text(proc + "/uid_map", "0 0 1\n") && write_text(proc + "/gid_map", "0 0 1\n"))
        fd = ::open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    const int saved = errno;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
    return fd;
}

}  // namespace

std::optional<std::string> vm_share_refusal(const Fd& folder) {
    struct statfs info {};
    const long type = ::fstatfs(folder.get(), &info) == 0 ? static_cast<long>(info.f_type) : 0;
    // A clone that is attached nowhere: trying the idmapping on it changes nothing else.
    Fd tree(::open_tree(folder.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!tree) return fmt::format("cannot take the folder for the VM: {}", std::strerror(errno));
    Fd users(new_user_namespace());
    if (!users) return fmt::format("user namespace: {}", std::strerror(errno));
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_IDMAP;
    attributes.userns_fd = static_cast<std::uint64_t>(users.get());
    if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attributes, sizeof attributes) == 0)
        return std::nullopt;
    return fmt::format("its file system (type 0x{:x}) takes no idmapped mount: {}", type,
                       std::strerror(errno));
}

}  // namespace qvwin
