/*
 * Keeps a duplicate of the link's descriptor and shuts the shared socket down through it, under
 * one mutex.
 */
#include "apps/common/engine_client/link_cutter.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace apps {

LinkCutter::~LinkCutter() {
    if (fd_ >= 0) ::close(fd_);
}

void LinkCutter::cut() {
    std::lock_guard lock(mutex_);
    cut_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool LinkCutter::is_cut() const {
    std::lock_guard lock(mutex_);
    return cut_;
}

void LinkCutter::watch(int fd) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    // A cut made before this link was known ends it here.
    if (cut_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace apps
