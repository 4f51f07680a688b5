/*
 * Finds an open file's names below a folder from the path the kernel reports for the handle and,
 * for a file with several hard links, from a walk that matches device and inode numbers. Both
 * sources pass through relative_below(), so results are relative to the folder's current path,
 * which is itself read from a held descriptor.
 */
#include "qvwin/base/file_names.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "qvproto/try.hpp"
#include "qvwin/base/fd.hpp"

namespace qvwin {
namespace {

std::expected<std::string, std::string> kernel_name_of(int fd) {
    std::error_code ec;
    auto name = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec) return std::unexpected(ec.message());
    return name.string();
}

// The added slash makes the match end at a component: below "/srv/a", "/srv/a/b" gives "b", while
// "/srv/ab" and "/srv/a" itself give none.
std::optional<std::string> relative_below(const std::string& path, const std::string& folder) {
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    if (path.size() <= prefix.size() || !path.starts_with(prefix)) return std::nullopt;
    return path.substr(prefix.size());
}

// What the tree walk looks for and what it found; nftw takes no state of its own.
thread_local const struct stat* same_file_wanted = nullptr;
thread_local std::vector<std::string>* same_file_found = nullptr;

int note_same_file(const char* path, const struct stat* info, int type, FTW*) {
    if (type == FTW_F && S_ISREG(info->st_mode) && info->st_dev == same_file_wanted->st_dev && info->st_ino == same_file_wanted->st_ino)
        same_file_found->emplace_back(path);
    return 0;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> names_in_folder(int file, const std::string& folder) {
    struct stat own {};
    if (::fstat(file, &own) != 0) return std::unexpected(std::strerror(errno));
    Fd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat shared {};
    if (!held || ::fstat(held.get(), &shared) != 0) return std::unexpected(std::strerror(errno));
    auto folder_now = kernel_name_of(held.get());
    KV_TRY(folder_now);
    std::vector<std::string> names;
    if (own.st_dev != shared.st_dev) return names;

    auto own_name = kernel_name_of(file);
    KV_TRY(own_name);
    // With no links left the file has been deleted, and the kernel's text for the handle is no
    // longer a usable name.
    if (own.st_nlink > 0)
        if (auto relative = relative_below(*own_name, *folder_now)) names.push_back(*relative);
    if (own.st_nlink > 1) {
        std::vector<std::string> same;
        // These point at locals of this call, so they are cleared right after the walk, before any
        // return.
        same_file_wanted = &own;
        same_file_found = &same;
        int walked = ::nftw(folder_now->c_str(), note_same_file, 32, FTW_PHYS | FTW_MOUNT);
        same_file_wanted = nullptr;
        same_file_found = nullptr;
        // The callback always returns 0, so a nonzero result is a failure of the walk itself.
        if (walked != 0) return std::unexpected(std::strerror(errno));
        for (const auto& path : same)
            if (auto relative = relative_below(path, *folder_now);
                relative && std::find(names.begin(), names.end(), *relative) == names.end())
                names.push_back(*relative);
    }
    return names;
}

}  // namespace qvwin
