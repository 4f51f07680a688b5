#include "apps/common/export/export_folder_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace apps {
namespace {

// A run that lost a race with another run's removal of the folder tries again a few times.
constexpr int kLockTries = 8;

bool same_file(int fd, const std::filesystem::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

ExportFolderLock::ExportFolderLock(qvwin::Fd fd, std::filesystem::path path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

ExportFolderLock& ExportFolderLock::operator=(ExportFolderLock&& other) noexcept {
    if (this != &other) {
        remove_name();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
    }
    return *this;
}

ExportFolderLock::~ExportFolderLock() {
    remove_name();
}

void ExportFolderLock::remove_name() {
    // The name goes before the lock does, and only while it is still this lock's file: a run
    // waiting on the old file then finds it gone and makes a new one.
    if (fd_ && !path_.empty() && same_file(fd_.get(), path_)) ::unlink(path_.c_str());
    path_.clear();
}

std::expected<ExportFolderLock, int> lock_export_folder(const std::filesystem::path& export_folder) {
    const std::filesystem::path path = export_folder / kExportLockName;
    int error = EAGAIN;
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        std::error_code ec;
        std::filesystem::create_directories(export_folder, ec);
        qvwin::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            0666));
        if (!fd) {
            error = errno;
            if (error == ENOENT) continue;
            return std::unexpected(error);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
        if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
        // Another user's export must be able to take the same lock on a shared folder.
        if (st.st_uid == ::geteuid()) (void)::fchmod(fd.get(), 0666);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd.get(), F_OFD_SETLK, &whole) != 0) {
            if (errno == EAGAIN || errno == EACCES) return std::unexpected(EWOULDBLOCK);
            return std::unexpected(errno);
        }
        // The holder before us may have removed the name between our open and our lock.
        if (!same_file(fd.get(), path)) continue;
        return ExportFolderLock(std::move(fd), path);
    }
    return std::unexpected(error);
}

}  // namespace apps
