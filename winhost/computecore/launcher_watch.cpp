#include "winhost/computecore/launcher_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "qvwin/compute/vm_folder_hold.hpp"
#include "qvwin/compute/free_loop_marks.hpp"

namespace computecore {
namespace {

// How often a launcher that has not ended is looked at: a thread of a killed one may wait in the
// kernel on its VM's FUSE connection, and it never ends until that connection is aborted.
constexpr int kLookIntervalMs = 1000;

}  // namespace

void clear_left_vm_folder(const std::string& vm_dir) {
    if (::access(vm_dir.c_str(), F_OK) != 0 || qvwin::vm_folder_held(vm_dir)) return;
    if (!qvwin::release_left_vms({vm_dir}).front().finished) return;
    ::umount2((vm_dir + "/dev").c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    qvwin::remove_vm_folder(vm_dir);
    qvwin::clear_free_loop_read_only_marks();
}

LauncherWatch::LauncherWatch(pid_t launcher, std::string vm_dir)
    : vm_dir_(std::move(vm_dir)), launcher_(static_cast<int>(::syscall(SYS_pidfd_open, launcher, 0))) {
    if (launcher_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { watch(); });
}

LauncherWatch::~LauncherWatch() {
    if (thread_.joinable()) {
        ::close(wake_[1]);
        wake_[1] = -1;
        thread_.join();
    }
    for (int fd : {launcher_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void LauncherWatch::watch() {
    for (;;) {
        pollfd fds[] = {{launcher_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, kLookIntervalMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        // Ended, or its main thread did (vm_folder_held tells a launcher whose main thread ended
        // from a live one).
        if (fds[0].revents != 0 || (n == 0 && !qvwin::vm_folder_held(vm_dir_))) {
            clear_left_vm_folder(vm_dir_);
            return;
        }
        if (fds[1].revents != 0) return;
    }
}

}  // namespace computecore
