// Mounts a low-level FUSE session and serves its requests on one thread, with an eventfd as the
// signal to end it. start makes a temporary folder and hands over to start_at, which creates the
// eventfd, the session and the mount in that order and starts the thread only when all of them
// worked. stop checks each piece on its own, so it also cleans up after a start that got only part
// of the way.
#define FUSE_USE_VERSION 35
#include "fuse_test_mount.hpp"

#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "agent_harness.hpp"

namespace vellumd::testing {

void FuseTestMount::start(const char* name, const fuse_lowlevel_ops& ops, void* data) {
    if (!have_root() || ::access("/dev/fuse", R_OK | W_OK) != 0) return;
    dir_ = make_temp_dir(name);
    if (dir_.empty()) return;
    ::mkdir((dir_ + "/mnt").c_str(), 0755);
    start_at(dir_ + "/mnt", name, ops, data);
}

void FuseTestMount::start_at(const std::string& mount_point, const char* name, const fuse_lowlevel_ops& ops,
                             void* data) {
    if (!have_root() || ::access("/dev/fuse", R_OK | W_OK) != 0) return;
    mount_ = mount_point;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) return;
    std::string program = name;
    char* argv[] = {program.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    session_ = fuse_session_new(&args, &ops, sizeof ops, data);
    fuse_opt_free_args(&args);
    if (session_ == nullptr) return;
    if (fuse_session_mount(session_, mount_.c_str()) != 0) {
        fuse_session_destroy(session_);
        session_ = nullptr;
        return;
    }
    loop_ = std::thread([this] { loop(); });
}

void FuseTestMount::stop() {
    if (loop_.joinable()) {
        // Makes the eventfd readable, which wakes the loop from a poll that has no timeout.
        std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        // The loop uses the session until it returns, so the join has to come before the unmount
        // and destroy.
        loop_.join();
    }
    if (session_ != nullptr) {
        fuse_session_unmount(session_);
        fuse_session_destroy(session_);
        session_ = nullptr;
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    stop_fd_ = -1;
    // Only after the unmount, or rm would descend into the mounted file system.
    if (!dir_.empty()) run_shell("rm -rf '" + dir_ + "'");
    dir_.clear();
}

void FuseTestMount::loop() {
    fuse_buf buffer{};
    pollfd fds[2] = {{fuse_session_fd(session_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (!fuse_session_exited(session_)) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The stop signal is looked at first, so requests still pending do not delay the end.
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        int got = fuse_session_receive_buf(session_, &buffer);
        // Errors come back as negative errno values, and 0 means the session has ended.
        if (got == -EINTR || got == -EAGAIN) continue;
        if (got <= 0) break;
        fuse_session_process_buf(session_, &buffer);
    }
    // The library allocates this memory on the first receive and reuses it for later ones; freeing
    // it is left to the caller.
    std::free(buffer.mem);
}

bool flat_folder_attributes(std::uint64_t ino, std::size_t files, unsigned file_mode,
                            const std::function<long long(std::size_t)>& size_of, struct stat& st) {
    st = {};
    st.st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
        return true;
    }
    // Testing for less than 2 first keeps the unsigned subtraction from wrapping. With 3 files,
    // inodes 2 to 4 are valid, and 5 gives 3 >= 3 and is refused.
    if (ino < 2 || ino - 2 >= files) return false;
    st.st_mode = S_IFREG | file_mode;
    st.st_nlink = 1;
    st.st_size = size_of(static_cast<std::size_t>(ino - 2));
    return true;
}

}  // namespace vellumd::testing
