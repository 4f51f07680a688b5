// The volumes of a probed disk and the partitions a search found, as the volume list shows them.
// Members of RAID, LVM, ZFS and encrypted sets and swap areas are not volumes one can open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/common/guest/guest_listing.hpp"
#include "apps/common/text/local_text.hpp"

namespace apps {

// One volume or found partition of the source.
struct VolumeRow {
    std::optional<std::string> device;  // absent for a partition the partition finder found
    std::uint64_t offset = 0;           // byte offset on the served disk of a found partition
    std::string fs_type;
    LocalText text{std::string()};  // the row's caption, made again in each language
};

// One row per item in order: "label · file system · size", "卷" for an unlabelled volume.
std::vector<VolumeRow> describe_volume_items(std::vector<VolumeItem> items);

// The row the browser draws for a volume: a folder by its text. It names no guest path; opening
// it goes by its place in the volume list.
DirEntry volume_list_entry(const VolumeRow& volume);

}  // namespace apps
