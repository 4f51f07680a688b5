/*
 * Opens, reads, names and renames files in the target folder with plain system calls. A copy is
 * written under the name from partial_copy_path, opened through open_target_file, and moved to its
 * own name by rename_in_target once it is verified. read_target_prefix reads back what is already
 * in a file. Failures are returned as errno values, which is_disk_full_error can sort.
 */
#include "apps/common/export/export_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/common/base/sha256.hpp"
#include "apps/common/guest/export_record.hpp"

namespace apps {

std::expected<qvwin::Fd, TargetError> open_target_file(const std::filesystem::path& target,
                                                       std::string_view local_path,
                                                       TargetOpen how) {
    // A path that is not a safe relative one is refused with EINVAL before anything is opened or
    // created.
    if (!is_safe_relative_path(local_path)) return std::unexpected(TargetError{target, EINVAL});
    qvwin::Fd folder(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::unexpected(TargetError{target, errno});
    std::filesystem::path reached = target;
    // Each piece is opened relative to the descriptor of the folder before it. For "a/b.jpg", "a"
    // is created if missing and opened, then "b.jpg" is opened inside it, so a folder swapped for
    // a link in the meantime is not followed.
    while (true) {
        std::size_t slash = local_path.find('/');
        std::string piece(local_path.substr(0, slash));
        // Names the piece being worked on, so an error can say which part of the path failed.
        reached /= piece;
        if (slash == std::string_view::npos) {
            const int create = how == TargetOpen::CreateNew ? O_CREAT | O_EXCL : 0;
            qvwin::Fd file(::openat(folder.get(), piece.c_str(),
                                    O_RDWR | create | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!file) return std::unexpected(TargetError{reached, errno});
            return file;
        }
        // EEXIST does not prove that a folder is there; the open below fails if it is a file or a
        // link.
        if (::mkdirat(folder.get(), piece.c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(TargetError{reached, errno});
        qvwin::Fd next(
            ::openat(folder.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(TargetError{reached, errno});
        folder = std::move(next);
        local_path.remove_prefix(slash + 1);
    }
}

// Returns the number of bytes read, which is less than `length` when the file ends early, so a
// caller that needs them all must compare.
std::expected<std::uint64_t, int> read_target_prefix(
    int fd, std::uint64_t length, std::size_t buffer_bytes,
    const std::function<void(std::span<const std::uint8_t>)>& take,
    const std::function<bool()>& keep_going) {
    std::vector<std::uint8_t> buffer(buffer_bytes);
    std::uint64_t done = 0;
    while (done < length) {
        if (keep_going && !keep_going()) return std::unexpected(ECANCELED);
        // The last piece is cut to fit: 10 bytes with a 4 byte buffer are read as 4, 4 and 2.
        // `buffer_bytes` must not be zero, or the read looks like the end of the file.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer_bytes));
        // pread leaves the descriptor's file position where it was.
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        take(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

bool is_disk_full_error(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// The result depends on the path alone, so planning, copying and a resumed run all arrive at the
// same partial name.
std::string partial_copy_path(std::string_view local_path) {
    constexpr std::string_view kSuffix = ".kestrelvane-part";
    constexpr std::size_t kNameMax = 255;
    const std::size_t slash = local_path.rfind('/');
    const std::size_t name_bytes =
        local_path.size() - (slash == std::string_view::npos ? 0 : slash + 1);
    // The suffix has 17 bytes, so names of up to 238 bytes keep their own text. Longer ones become
    // 16 hex digits and the suffix, 33 bytes in all.
    if (name_bytes + kSuffix.size() <= kNameMax)
        return std::string(local_path) + std::string(kSuffix);
    // A name near the limit: the unfinished file is named after its path's digest instead.
    Sha256State state;
    state.update(
        std::span(reinterpret_cast<const std::uint8_t*>(local_path.data()), local_path.size()));
    // The partial file stays in the folder of the finished one, so the rename never has to cross
    // folders.
    const std::string folder(slash == std::string_view::npos ? std::string_view()
                                                             : local_path.substr(0, slash + 1));
    return folder + lower_hex(sha256_finish(std::move(state))).substr(0, 16) + std::string(kSuffix);
}

std::expected<void, int> rename_in_target(const std::filesystem::path& from,
                                          const std::filesystem::path& to, bool replace) {
    if (replace) {
        if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
        return {};
    }
    // The kernel checks and renames in one step. Only EINVAL and ENOSYS, which mean the flag is
    // not supported, lead to the fallbacks; other errors, EEXIST among them, go to the caller.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    // Any other link error is taken as a lack of hard links and leads to the last way.
    if (errno == EEXIST) return std::unexpected(EEXIST);
    // Nor links: the name is checked just before the rename.
    struct stat st {};
    // lstat does not follow links, so even a dangling link at `to` counts as taken.
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace apps
