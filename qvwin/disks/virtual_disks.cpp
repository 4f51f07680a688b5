/*
 * Finds the loop devices whose backing files lie on a given drive and clears them. The data starts
 * in /sys/block, where each loop device's backing path is read; those paths are matched against
 * the drive's spellings, rewritten as drive paths such as X:\a.vhd, and turned back into native
 * paths for the detach itself. No list is kept between calls: each detach reads /sys/block again,
 * so it acts on what is attached at that moment.
 */
#include "qvwin/disks/virtual_disks.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "qvwin/disks/block_devices.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/base/host_paths.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view without_trailing_backslashes(std::string_view s) {
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    return s;
}

// Folding keeps the byte count, so a length measured on the prefix also fits the unfolded text.
bool starts_with_folded(std::string_view text, std::string_view prefix) {
    return lower(text).rfind(lower(prefix), 0) == 0;
}

struct LoopDevice {
    std::string name;
    std::string backing;
};

// An unattached loop device has no backing text and is left out. If /sys/block can't be opened,
// the list is empty.
std::vector<LoopDevice> attached_loops() {
    std::vector<LoopDevice> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        std::string name = e.path().filename();
        if (name.rfind("loop", 0) != 0) continue;
        std::string backing = sysfs_text(name, "loop/backing_file");
        if (!backing.empty()) out.push_back({name, backing});
    }
    // Shorter names first, so that loop2 comes before loop10, which plain text order would
    // reverse.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::uint32_t> attached_virtual_disk_paths() {
    std::vector<std::string> out;
    for (auto& l : attached_loops()) out.push_back(l.backing);
    return out;
}

std::optional<std::string> drive_device_name(std::string_view drive) {
    drive = without_trailing_backslashes(drive);
    if (drive.size() != 2 || drive[1] != ':') return std::nullopt;
    fs::path folder = host_root() / "drives" / std::string(1, drive[0]);
    std::error_code ec;
    // canonical fails when the folder is missing, which gives no name, and it resolves symbolic
    // links so that the result can be compared with resolved backing paths.
    fs::path real = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    return real.string();
}

// Returns the backing path as seen from the drive, or nothing when it lies elsewhere. With device
// name /h/drives/X and drive X:, the backing /h/drives/X/vm/a.vhd loses its first 12 characters
// and becomes X:\vm\a.vhd. Each prefix ends in a separator, so /h/drives/X2/a.vhd does not match.
std::optional<std::string> vhd_path_on_drive(std::string_view backing, std::string_view drive,
                                             std::optional<std::string_view> device_name) {
    auto on_drive = [&](std::size_t prefix_len, bool native) {
        std::string rest(backing.substr(prefix_len));
        if (native) std::replace(rest.begin(), rest.end(), '/', '\\');
        return std::string(drive) + "\\" + rest;
    };
    if (device_name && !device_name->empty()) {
        std::string prefix = std::string(*device_name) + "\\";
        if (starts_with_folded(backing, prefix)) return on_drive(prefix.size(), false);
        std::string native = std::string(*device_name) + "/";
        if (starts_with_folded(backing, native)) return on_drive(native.size(), true);
    }
    std::string d = std::string(drive) + "\\";
    for (const std::string& prefix : {d, "\\\\?\\" + d, "\\??\\" + d}) {
        if (starts_with_folded(backing, prefix)) return on_drive(prefix.size(), false);
    }
    return std::nullopt;
}

std::uint32_t detach_virtual_disk(std::string_view path) {
    std::error_code ec;
    // The comparison below is by path text, so the wanted path is resolved first; the weak form
    // also accepts a file that no longer exists.
    fs::path wanted = fs::weakly_canonical(native_path(path), ec);
    // Clears the first match only: a file behind two loop devices takes two calls.
    for (const auto& loop : attached_loops()) {
        if (fs::path(loop.backing) != wanted) continue;
        Fd fd(::open(("/dev/" + loop.name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return win_error_from_errno(errno);
        if (::ioctl(fd.get(), LOOP_CLR_FD, 0) != 0) return win_error_from_errno(errno);
        return 0;
    }
    return kErrorFileNotFound;
}

std::vector<std::pair<std::string, std::uint32_t>> detach_virtual_disks_on(std::string_view drive) {
    std::vector<std::pair<std::string, std::uint32_t>> results;
    auto paths = attached_virtual_disk_paths();
    if (!paths) return results;
    std::string d(without_trailing_backslashes(drive));
    auto device = drive_device_name(d);
    // The paths were listed before the first detach. A failed one is recorded with its error
    // number and the rest are still tried; 0 means detached.
    for (const auto& backing : *paths) {
        auto on = vhd_path_on_drive(backing, d,
                                    device ? std::optional<std::string_view>(*device) : std::nullopt);
        if (!on) continue;
        results.emplace_back(*on, detach_virtual_disk(*on));
    }
    return results;
}

}  // namespace qvwin
