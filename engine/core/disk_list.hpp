// `listDisks`: the machine's physical disks with their volumes, probed partitions and holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/core/engine_state.hpp"
#include "qvwin/disks/disk_enum.hpp"

namespace engine {

// Ascending disk number; the Windows disks are left out.
std::vector<qvproto::DiskRecord> handle_list_disks(EngineState& engine);
// With `ejected` false.
qvproto::DiskRecord describe_disk(EngineState& engine, const qvwin::PhysicalDisk& disk);
// False when a probe of disk `number` made now (after any still out) does not end within
// `bound`: the disk does not answer reads.
bool disk_answers_probe(EngineState& engine, std::uint32_t number, std::chrono::milliseconds bound);

}  // namespace engine
