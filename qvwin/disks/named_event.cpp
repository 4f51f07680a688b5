/*
 * Stands for a named event with a write lock on a file, and answers whether the event exists by
 * asking about that lock. Creating and probing both start from the same name check and path, so
 * they agree on the file. The lock, not the file, is what counts, so a leftover file can be locked
 * again.
 */
#include "qvwin/disks/named_event.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qvproto/try.hpp"
#include "qvwin/base/host_paths.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kErrorInvalidName = 123;

flock whole_file_write_lock() {
    flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

}  // namespace

// Only the first backslash splits off a scope: "Global\foo" gives run/events/Global/foo, and plain
// "foo" shares Local/foo with "Local\foo". Separators and dot names are refused to keep the file
// inside its scope folder.
std::expected<fs::path, std::uint32_t> named_event_path(std::string_view name) {
    std::string_view scope = "Local";
    if (auto cut = name.find('\\'); cut != std::string_view::npos) {
        scope = name.substr(0, cut);
        name.remove_prefix(cut + 1);
        if (scope != "Global" && scope != "Local") return std::unexpected(kErrorInvalidName);
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::unexpected(kErrorInvalidName);
    return host_root() / "run" / "events" / std::string(scope) / std::string(name);
}

std::expected<NamedEvent, std::uint32_t> create_named_event(std::string_view name) {
    auto path = named_event_path(name);
    KV_TRY(path);
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(win_error_from_errno(ec.value()));
    Fd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(win_error_from_errno(errno));
    flock fl = whole_file_write_lock();
    // The lock belongs to this open, so a second create fails even within the same process; the
    // call does not wait.
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
        if (errno == EAGAIN || errno == EACCES) return std::unexpected(kErrorAlreadyExists);
        return std::unexpected(win_error_from_errno(errno));
    }
    return NamedEvent(std::move(fd));
}

std::expected<void, std::uint32_t> probe_named_event(std::string_view name) {
    auto path = named_event_path(name);
    KV_TRY(path);
    Fd fd(::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(win_error_from_errno(errno));
    // Tests the lock without taking it, so probing never gets in a creator's way.
    flock fl = whole_file_write_lock();
    // The kernel rewrites fl: F_UNLCK means the lock could be had, so nobody holds the event.
    if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return std::unexpected(win_error_from_errno(errno));
    if (fl.l_type == F_UNLCK) return std::unexpected(kErrorFileNotFound);
    return {};
}

}  // namespace qvwin
