// Where a taken volume was mounted, held so that giving it back mounts the same volume at the
// same place or nowhere: a folder swapped for a link, or another folder put at its name, is
// refused, and so is a device that is no longer the one taken (loop numbers are reused).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvwin/base/fd.hpp"
#include "qvwin/disks/block_devices.hpp"

namespace qvwin {

class EngineLog;

struct TakenMount {
    MountEntry mount;
    // The folder below the mount, held from the take; none for a mount that lay inside another
    // taken mount (it is reached again through that one) or one replayed after a crash.
    std::shared_ptr<const Fd> point;
    dev_t point_device = 0;  // with point_inode: the folder's identity (0 and 0 inside another mount)
    ino_t point_inode = 0;
    dev_t source_device = 0;  // the block device mounted, and the sequence number of its disk
    std::uint64_t disk_sequence = 0;
};

// The id of the mount a lookup of the path ends on (the topmost one there); none when the path
// cannot be reached without following a link.
std::optional<std::uint64_t> topmost_mount_id(const std::string& path);
bool mount_is_listed(std::uint64_t mount_id);
// After the mounts were taken down: the identity of each one's place and device.
TakenMount place_of_taken(const MountEntry& mount, const std::vector<TakenMount>& outer);
// Mounts again what a take unmounted, outer mounts first; a refusal is logged when a log is
// given. The number of mounts made.
std::size_t mount_back(const std::vector<TakenMount>& taken, EngineLog* log);

}  // namespace qvwin
