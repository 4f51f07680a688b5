/*
 * Turns a file-system type into an ordered list of mount attempts, and an imaging map into the
 * name of the next pass. The type is first reduced to the driver that mounts it, and that name
 * picks the charset option and the list. The pass choice looks at block states first and at the
 * map's status only to recognise a cut-off fast pass. The functions keep no state between calls.
 */
#include "apps/common/guest/mount_options.hpp"

#include <algorithm>

#include "apps/common/text/text_helpers.hpp"

namespace apps {

// "NTFS" gives "ntfs3", and ext2 and ext3 go to the ext4 driver, which mounts them too. An unknown
// type is passed on in lower case, not refused.
std::string mount_fs_type(std::string_view type) {
    std::string t = ascii_lower(type);
    if (t == "ntfs") return "ntfs3";
    if (t == "ext2" || t == "ext3") return "ext4";
    return t;
}

std::vector<MountAttempt> mount_options_for(std::string_view type) {
    std::string f = mount_fs_type(type);
    std::string charset;
    if (f == "vfat") charset = "utf8";
    if (f == "ntfs3" || f == "exfat") charset = "iocharset=utf8";
    // For exfat, "ro" becomes "iocharset=utf8,ro"; for ext4 the charset is empty and "ro" stays as
    // it is.
    auto with_charset = [&](std::string_view own) {
        if (charset.empty()) return std::string(own);
        return own.empty() ? charset : charset + "," + std::string(own);
    };
    if (f == "ntfs3") return {{"ntfs3", with_charset("ro"), "plain"}, {"ntfs-3g", "ro", "ntfs-3g"}};
    // Even with "ro", ext4 replays its journal, which can fail on a damaged volume; "norecovery"
    // skips that.
    if (f == "ext4" || f == "f2fs") return {{f, "ro", "plain"}, {f, "ro,norecovery", "norecovery"}};
    // XFS refuses a second volume with a UUID that is already mounted, such as a clone; "nouuid"
    // lifts that check.
    if (f == "xfs")
        return {{"xfs", "ro,nouuid", "plain"}, {"xfs", "ro,nouuid,norecovery", "norecovery"}};
    if (f == "btrfs")
        return {{"btrfs", "ro,degraded,rescue=nologreplay", "plain"},
                {"btrfs", "ro,degraded,rescue=usebackuproot:nologreplay", "backuproot"},
                {"btrfs", "ro,degraded,rescue=all", "rescue-all"}};
    if (f == "zfs") return {{"zfs", "", "plain"}};
    return {{f, with_charset("ro"), "plain"}};
}

bool imaging_fast_pass_interrupted(const ImagingMap& map) {
    // The imaging tool's status while copying and while trimming; a pass that ran to its end
    // writes its own "finished" status instead.
    if (map.current_status != '?' && map.current_status != '*') return false;
    return std::any_of(map.blocks.begin(), map.blocks.end(), [](const ImagingBlock& b) {
        return b.state == ImagingBlockState::NotTrimmed || b.state == ImagingBlockState::NotScraped;
    });
}

std::optional<std::string> next_imaging_preset(const std::optional<ImagingMap>& map) {
    if (!map) return "fast";
    const auto& blocks = map->blocks;
    auto in_state = [](ImagingBlockState s) {
        return [s](const ImagingBlock& b) { return b.state == s; };
    };
    if (std::any_of(blocks.begin(), blocks.end(), in_state(ImagingBlockState::NotTried)) ||
        imaging_fast_pass_interrupted(*map))
        return "fast";
    // std::all_of is true for an empty list, so without the emptiness check a map with no blocks
    // would count as done; it gives "scrape" instead.
    if (!blocks.empty() &&
        std::all_of(blocks.begin(), blocks.end(), in_state(ImagingBlockState::Finished)))
        return std::nullopt;
    return "scrape";
}

}  // namespace apps
