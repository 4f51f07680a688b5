/*
 * Reads, writes, removes and renames files through POSIX calls and hands errno back as the error
 * value. The readers gather chunks of up to 64 KiB into a string, and the writer goes on until its
 * view is empty; both retry a call that a signal interrupted. Each descriptor is closed by the
 * function that opened it, on the error paths too.
 */
#include "apps/common/base/whole_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace apps {

std::expected<std::string, int> read_file_at(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string data;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may set errno itself, so the error of the read is kept first.
            int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::expected<std::string, int> read_regular_file_at(const std::filesystem::path& path,
                                                     std::uint64_t max_bytes) {
    // O_NONBLOCK keeps the open of a pipe without a writer from waiting, so that fstat gets to
    // refuse it; O_NOFOLLOW concerns the last part of the path only.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    // Type and size are asked of the open descriptor, so a path replaced meanwhile cannot change
    // which file is judged. Each refusal leaves through the one close below.
    int refusal = 0;
    if (::fstat(fd, &st) != 0)
        refusal = errno;
    else if (!S_ISREG(st.st_mode))
        refusal = EINVAL;
    else if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        refusal = EFBIG;
    std::string data;
    char buffer[65536];
    while (refusal == 0) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refusal = errno;
        // End of file and a failed read both stop here; refusal tells them apart afterwards.
        if (n <= 0) break;
        // A file that grows while it is read is held to the same bound.
        if (data.size() + static_cast<std::size_t>(n) > max_bytes) refusal = EFBIG;
        else data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (refusal != 0) return std::unexpected(refusal);
    return data;
}

std::expected<void, int> write_file_at(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes 0 bytes sets no errno, so EIO is given and the loop cannot spin.
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(err);
        }
        // write may take fewer bytes than offered: of 10 with 4 taken, the next call offers the
        // last 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a delayed write error only at close.
    if (::close(fd) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> remove_file_at(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> rename_file(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace apps
