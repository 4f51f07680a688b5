// `listDisks`: the machine's physical disks with their volumes, probed partitions and holder.
#pragma once

#include <vector>

#include "engine/core/engine_state.hpp"
#include "qvwin/disks/disk_enum.hpp"

namespace engine {

// Ascending disk number; the Windows disks are left out.
std::vector<qvproto::DiskRecord> handle_list_disks(EngineState& engine);
// With `ejected` false.
qvproto::DiskRecord describe_disk(EngineState& engine, const qvwin::PhysicalDisk& disk);

}  // namespace engine
