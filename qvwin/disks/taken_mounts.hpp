// The mounts a disk's take unmounted, recorded machine-wide while the disk is held, so that an
// engine that ends without giving the disk back (a crash, a kill) does not leave them gone:
// the next engine to start mounts them back.
//
// Stand-in on this OS: one value a mount under the volatile key TakenMounts, named
// "disk{N}.{i}"; a named event per disk, held with the disk, tells a live holder from a dead one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qvwin/disks/mount_places.hpp"
#include "qvwin/disks/named_event.hpp"

namespace qvwin {

inline constexpr std::string_view kTakenMountsKey = "SOFTWARE\\Kestrelvane\\TakenMounts";

// Records the disk's taken mounts (again, after more were taken) while the disk holds them;
// `event`, held with the disk, is made at the first record.
void record_taken_mounts(std::uint32_t disk_number, const std::vector<TakenMount>& taken,
                         std::optional<NamedEvent>& event);
// The disk gave its mounts back: its record goes.
void forget_taken_mounts(std::uint32_t disk_number, std::optional<NamedEvent>& event);
// Mounts back what disks whose holder is gone still have recorded, each at the folder it was
// taken from and only from the device taken (a refusal is logged); the number of mounts.
std::size_t mount_back_left_behind(EngineLog* log);

}  // namespace qvwin
