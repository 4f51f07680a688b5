/*
 * Turns guest paths into a mount folder, mount options and a path on the drive. Both path
 * functions refuse "." and ".." pieces before they build anything.
 */
#include "apps/recovery/worker/mount_targets.hpp"

#include <algorithm>

#include "apps/common/text/text_helpers.hpp"

namespace apps {

std::optional<std::string> mount_target_of(std::string_view device) {
    if (!path_pieces_without_dots(device)) return std::nullopt;
    while (device.starts_with("/dev/")) device.remove_prefix(5);
    // A device of nothing but "/dev/" would otherwise give the mount root itself as the target.
    if (device.empty()) return std::nullopt;
    std::string target(kRescueMountRoot);
    // Replacing the slashes keeps each target a single folder directly under the root.
    for (char c : device) target += c == '/' ? '_' : c;
    return target;
}

std::string plain_mount_options(std::string_view fs_type) {
    if (fs_type == "xfs") return "ro,nouuid";
    if (fs_type == "vfat") return "ro,utf8";
    if (fs_type == "ntfs" || fs_type == "ntfs3" || fs_type == "exfat") return "ro,iocharset=utf8";
    return "ro";
}

std::optional<std::string> entry_drive_path(std::string_view drive, std::string_view path,
                                            std::string_view target) {
    auto path_pieces = path_pieces_without_dots(path);
    auto target_pieces = path_pieces_without_dots(target);
    if (!path_pieces || !target_pieces) return std::nullopt;
    // Empty pieces are dropped on both sides, so leading, doubled or trailing slashes neither
    // spoil the comparison nor reach the result.
    std::erase(*path_pieces, std::string_view());
    std::erase(*target_pieces, std::string_view());
    // Below the target piece by piece, so that nbd0p10 is not taken for a folder of nbd0p1.
    std::size_t skip = 0;
    if (!target_pieces->empty() && target_pieces->size() <= path_pieces->size() &&
        std::equal(target_pieces->begin(), target_pieces->end(), path_pieces->begin()))
        skip = target_pieces->size();
    // A backslash, or a colon in second place, marks a Windows drive path.
    const bool windows_drive = drive.find('\\') != std::string_view::npos || (drive.size() >= 2 && drive[1] == ':');
    const char separator = windows_drive ? '\\' : '/';
    std::string out(drive);
    for (std::size_t i = skip; i < path_pieces->size(); ++i) {
        // "E:" gains a separator before the first piece and "E:\" does not, so both give
        // "E:\photos".
        if (!out.empty() && out.back() != separator) out += separator;
        out += (*path_pieces)[i];
    }
    return out;
}

}  // namespace apps
