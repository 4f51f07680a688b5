// The volumes of a probed disk as the volume list shows them. Members of RAID, LVM, ZFS and
// encrypted sets and swap areas are not volumes one can open.
#pragma once

#include <vector>

#include "apps/common/guest/guest_listing.hpp"
#include "apps/recovery/worker/worker_state.hpp"

namespace apps {

// One row per item in order: "label · file system · size", "卷" for an unlabelled volume.
std::vector<VolumeRow> describe_volume_items(std::vector<VolumeItem> items);

}  // namespace apps
