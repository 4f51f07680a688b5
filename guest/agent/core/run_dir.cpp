/*
 * Path and file helpers set directly on system calls: making a chain of directories, writing a
 * file in full, joining and splitting paths, and removing a tree. They share no state, and those
 * that can fail return 0 or an error number. Tree removal is one recursive function that gets its
 * way of opening directories from the caller.
 */
#include "guest/agent/core/run_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vellumd {

int make_dirs(const char* path) {
    std::size_t n = std::strlen(path);
    if (n == 0) return EINVAL;
    if (n >= kPathSize) return ENAMETOOLONG;
    char buffer[kPathSize];
    std::memcpy(buffer, path, n + 1);
    // Starts at 1 so the leading slash isn't cut to an empty name, and includes n so the
    // terminator closes the last name. "/run/a" makes "/run" at i = 4 and "/run/a" at i = 6.
    for (std::size_t i = 1; i <= n; ++i) {
        if (buffer[i] != '/' && buffer[i] != 0) continue;
        char saved = buffer[i];
        buffer[i] = 0;
        if (::mkdir(buffer, 0755) != 0 && errno != EEXIST) return errno;
        buffer[i] = saved;
    }
    // EEXIST was accepted whatever the name was, so this tells a directory from a file in its
    // place.
    struct stat st {};
    if (::stat(path, &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int write_fully(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as an error, or the loop might never end.
        if (n <= 0) return n < 0 && errno != 0 ? errno : EIO;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int write_text_file(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno != 0 ? errno : EIO;
    // The old content is already gone here, so a failure can leave a partial file.
    if (int rc = write_fully(fd, text, std::strlen(text)); rc != 0) {
        ::close(fd);
        return rc;
    }
    // Some file systems report a delayed write error only at close.
    if (::close(fd) != 0) return errno != 0 ? errno : EIO;
    return 0;
}

int join_path(char (&output)[kPathSize], const char* directory, const char* name) {
    std::size_t n = std::strlen(directory);
    const char* slash = n > 0 && directory[n - 1] == '/' ? "" : "/";
    int written = std::snprintf(output, sizeof output, "%s%s%s", directory, slash, name);
    // snprintf returns the length it needed, which reveals a cut result.
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof output) return ENAMETOOLONG;
    return 0;
}

namespace {

int open_any_directory(int dirfd, const char* name, const struct stat&) {
    // If the name became a link after the fstatat, O_NOFOLLOW makes this fail.
    return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int remove_tree_with(int dirfd, const char* name, DirectoryOpener open_directory) {
    struct stat item {};
    if (::fstatat(dirfd, name, &item, AT_SYMLINK_NOFOLLOW) != 0) return error_or_eio();
    if (!S_ISDIR(item.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 ? 0 : error_or_eio();
    int fd = open_directory(dirfd, name, item);
    if (fd < 0) return error_or_eio();
    // On success the stream owns fd and closedir closes it; only the failure branch closes it by
    // hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int rc = error_or_eio();
        ::close(fd);
        return rc;
    }
    int rc = 0;
    while (rc == 0) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // Each level keeps a descriptor open while it descends. The first error ends the walk, and
        // what was removed by then stays removed.
        rc = remove_tree_with(::dirfd(dir), entry->d_name, open_directory);
    }
    ::closedir(dir);
    if (rc != 0) return rc;
    return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : error_or_eio();
}

int remove_path_tree(const char* path) { return remove_tree_with(AT_FDCWD, path, open_any_directory); }

void base_name(const char* path, char (&output)[kPathSize]) {
    const char* slash = std::strrchr(path, '/');
    // A path that ends in a slash gives an empty name.
    std::snprintf(output, sizeof output, "%s", slash != nullptr ? slash + 1 : path);
}

}  // namespace vellumd
