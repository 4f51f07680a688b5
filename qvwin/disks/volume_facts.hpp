// What a volume tells only when read: its label (from its first bytes) and its sizes (from its
// mounted file system). A disk or mount that stops answering holds such a read until it answers,
// so a listing never makes it itself: each volume's read runs on a thread of its own, one at a
// time per volume, and the listing waits for it a short while. A volume whose read is still out
// shows what its last read found, or nothing yet.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qvwin/disks/block_devices.hpp"

namespace qvwin {

// How long a listing waits for the volume reads it started, and how many may be out at once.
constexpr std::chrono::milliseconds kVolumeReadWaitedFor{1000};
constexpr std::size_t kMostVolumeReadsAtOnce = 64;

struct VolumeFacts {
    std::string label;       // empty when not known
    std::uint64_t size = 0;  // 0 when not known
    std::uint64_t free = 0;
};

// The facts of each volume, in order.
std::vector<VolumeFacts> volume_facts(const std::vector<HostVolume>& volumes);

}  // namespace qvwin
