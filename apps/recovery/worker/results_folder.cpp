/*
 * Decides where results go and whether a folder suits a scan. Paths are compared piece by piece
 * after split_path has evened out separators, "." and "..", and the tests for a volume holding a
 * path and for a folder on the source disk both build on that. Disks are matched by number, with
 * the source's mount paths as a second test. Folders are described by ResultsFolder, whose free
 * space comes from the volume list, while folder_free_bytes asks the file system.
 */
#include "apps/recovery/worker/results_folder.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "apps/common/text/text_helpers.hpp"
#include "apps/common/text/translation.hpp"

namespace apps {
namespace {

// The pieces are views into the path that was split, so that string has to outlive them.
struct PathPieces {
    bool rooted = false;
    std::vector<std::string_view> pieces;
};

// Either separator; "." dropped and ".." going up, as the file system would read the path.
PathPieces split_path(std::string_view path) {
    while (path.starts_with("\\\\?\\")) path.remove_prefix(4);
    PathPieces out;
    out.rooted = !path.empty() && (path.front() == '/' || path.front() == '\\');
    std::size_t start = 0;
    // `<=` lets the loop run once more at the very end, where a trailing separator gives an empty
    // piece that is dropped. "C:\a\..\b/" ends up as "C:" and "b".
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(start, end - start);
        if (piece == "..") {
            // At the top of the path there is nothing left to leave, and ".." is ignored.
            if (!out.pieces.empty()) out.pieces.pop_back();
        } else if (!piece.empty() && piece != ".") {
            out.pieces.push_back(piece);
        }
        start = end + 1;
    }
    return out;
}

bool is_drive_piece(std::string_view piece) { return piece.size() == 2 && piece[1] == ':'; }

// Drive letters match in either case, so "c:" equals "C:"; other pieces must match exactly.
bool same_piece(std::string_view a, std::string_view b) {
    return is_drive_piece(a) ? ascii_iequals(a, b) : a == b;
}

// A folder-like mount path: a drive root or an absolute path (not a swap area).
bool is_folder_mount(std::string_view mount) {
    return (!mount.empty() && mount.front() == '/') || (mount.size() >= 2 && mount[1] == ':');
}

bool path_is_under(std::string_view path, std::string_view mount) {
    if (!is_folder_mount(mount)) return false;
    PathPieces p = split_path(path);
    PathPieces m = split_path(mount);
    // The length test also protects std::equal below, which reads as many pieces of the path as
    // the mount has. Whole pieces are compared, so "/mnt/data2" is not under "/mnt/data", while a
    // mount at "/" has no pieces and holds any rooted path.
    if (p.rooted != m.rooted || m.pieces.size() > p.pieces.size()) return false;
    return std::equal(m.pieces.begin(), m.pieces.end(), p.pieces.begin(), same_piece);
}

// The volume whose mount path holds `path`; the deepest one when mounts nest.
const qvwin::WindowsVolume* volume_holding(std::span<const qvwin::PhysicalDisk> disks,
                                           std::string_view path) {
    const qvwin::WindowsVolume* best = nullptr;
    std::size_t best_depth = 0;
    for (const auto& disk : disks) {
        for (const auto& volume : disk.volumes) {
            if (!volume.mount_path || !path_is_under(path, *volume.mount_path)) continue;
            std::size_t depth = split_path(*volume.mount_path).pieces.size();
            // The null test lets a mount at "/", with depth 0, be taken at all. For "/home/x", a
            // mount at "/home" with depth 1 then replaces it; at equal depth the first one found
            // stays.
            if (best == nullptr || depth > best_depth) {
                best = &volume;
                best_depth = depth;
            }
        }
    }
    return best;
}

bool is_external(const qvwin::PhysicalDisk& disk) {
    return disk.removable || disk.bus == "USB" || disk.bus == "1394" || disk.bus == "SD" ||
           disk.bus == "MMC";
}

std::string without_trailing_separators(std::string_view text) {
    while (text.size() > 1 && (text.back() == '\\' || text.back() == '/')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// Takes a disk's number from "PhysicalDrive3", "+3" or plain "3".
std::optional<std::uint32_t> disk_number_of(std::string_view bsd_name) {
    constexpr std::string_view prefix = "PhysicalDrive";
    while (bsd_name.starts_with(prefix)) bsd_name.remove_prefix(prefix.size());
    if (bsd_name.starts_with('+')) bsd_name.remove_prefix(1);
    if (bsd_name.empty()) return std::nullopt;
    std::uint32_t number = 0;
    auto [end, ec] = std::from_chars(bsd_name.data(), bsd_name.data() + bsd_name.size(), number);
    // The number must use up the whole text: "3a" gives nothing, and neither does a value too
    // large for 32 bits.
    if (ec != std::errc() || end != bsd_name.data() + bsd_name.size()) return std::nullopt;
    return number;
}

// Proposes a folder on the mounted volume with the most free space, passing over removable disks
// and the source disk, since writing results to the source could overwrite what is to be
// recovered. Without such a volume there is no proposal.
std::optional<ResultsFolder> default_results_folder(std::span<const qvwin::PhysicalDisk> disks,
                                                    std::optional<std::uint32_t> source_disk) {
    const qvwin::WindowsVolume* best = nullptr;
    for (const auto& disk : disks) {
        if (disk.removable || (source_disk && disk.number == *source_disk)) continue;
        for (const auto& volume : disk.volumes) {
            if (!volume.mount_path || !is_folder_mount(*volume.mount_path)) continue;
            // `>=` gives a tie to the later volume.
            if (best == nullptr || volume.free >= best->free) best = &volume;
        }
    }
    if (best == nullptr) return std::nullopt;
    std::string path = *best->mount_path;
    // is_folder_mount has ruled out an empty mount path, so back() has a character to read.
    if (path.back() != '/' && path.back() != '\\') path += '/';
    path += kDefaultResultsFolderName;
    return ResultsFolder{std::move(path), best->free, false};
}

ResultsFolder chosen_results_folder(std::span<const qvwin::PhysicalDisk> disks, std::string path,
                                    std::span<const std::uint32_t> disks_under) {
    ResultsFolder folder;
    // If no listed volume holds the path, free_bytes keeps its default.
    if (const auto* volume = volume_holding(disks, path)) folder.free_bytes = volume->free;
    folder.on_external_disk = std::any_of(disks.begin(), disks.end(), [&](const auto& disk) {
        return std::find(disks_under.begin(), disks_under.end(), disk.number) != disks_under.end() &&
               is_external(disk);
    });
    // Moved last, because volume_holding above still reads the path.
    folder.path = std::move(path);
    return folder;
}

std::uint64_t folder_free_bytes(const std::string& path) {
    std::error_code ec;
    // The folder may not exist yet, so the walk goes up to the nearest parent the file system can
    // answer for. 0 means that none could.
    for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
        const std::filesystem::space_info room = std::filesystem::space(at, ec);
        if (!ec) return room.available;
        // A root is its own parent, and without this the loop would not end there.
        if (at == at.parent_path()) break;
    }
    return 0;
}

std::optional<LocalText> scan_room_refusal(std::uint64_t free_bytes, std::uint64_t source_bytes) {
    // A source smaller than the floor asks for no more room than its own size; a size of 0 counts
    // as unknown and asks for the full floor.
    const std::uint64_t needed = source_bytes > 0 ? std::min(source_bytes, kScanRoomFloor) : kScanRoomFloor;
    // 0 is also what folder_free_bytes returns when it learned nothing, so it does not refuse the
    // scan.
    if (free_bytes == 0 || free_bytes >= needed) return std::nullopt;
    return local_text(
        "结果文件夹所在的磁盘只剩 {0}，放不下这次扫描的结果（至少要 {1}）。请在磁盘卡片的“结果放在 · 选择…”换一个空间更大的文件夹。",
        ByteSize{free_bytes}, ByteSize{needed});
}

bool folder_on_disk(std::string_view path, std::span<const std::uint32_t> disks_under,
                    std::optional<std::uint32_t> source_number,
                    const qvproto::DiskRecord* source) {
    if (source_number &&
        std::find(disks_under.begin(), disks_under.end(), *source_number) != disks_under.end())
        return true;
    if (source == nullptr) return false;
    // The disk numbers can be unreadable; the source's own mounts still tell.
    return std::any_of(source->volumes.begin(), source->volumes.end(), [&](const auto& volume) {
        return volume.mount_path && path_is_under(path, *volume.mount_path);
    });
}

std::string volume_letter_text(std::span<const qvwin::PhysicalDisk> disks,
                               std::string_view volume_name) {
    // Volume names are compared without trailing backslashes and without regard to case, as
    // sources may write them differently.
    auto key = [](std::string_view name) {
        while (!name.empty() && name.back() == '\\') name.remove_suffix(1);
        return ascii_lower(name);
    };
    const std::string wanted = key(volume_name);
    for (const auto& disk : disks) {
        for (const auto& volume : disk.volumes) {
            if (key(volume.volume_name) != wanted) continue;
            // A volume that is found but has no folder-like mount gets the same general wording as
            // one not found.
            if (!volume.mount_path || !is_folder_mount(*volume.mount_path)) return std::string(tr("这块盘"));
            // "C:\" is shown as "C:", while a lone "/" stays, since the last character is not
            // removed.
            return without_trailing_separators(*volume.mount_path);
        }
    }
    return std::string(tr("这块盘"));
}

}  // namespace apps
