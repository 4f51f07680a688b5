/*
 * Turns probed items into the rows of the volume list, dropping those that cannot be opened by
 * themselves, and turns each row into a folder entry the browser can draw.
 */
#include "apps/recovery/worker/volume_rows.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"

namespace apps {
namespace {

// An exact, case-sensitive match against the excluded types; an unknown or empty type passes and
// stays in the list.
bool opens_as_volume(std::string_view fs_type) {
    constexpr std::array<std::string_view, 6> kMembers{"swap",         "BitLocker",   "zfs_member",
                                                       "LVM2_member",  "crypto_LUKS", "linux_raid_member"};
    return std::find(kMembers.begin(), kMembers.end(), fs_type) == kMembers.end();
}

}  // namespace

std::vector<VolumeRow> describe_volume_items(std::vector<VolumeItem> items) {
    std::vector<VolumeRow> rows;
    for (auto& item : items) {
        if (!opens_as_volume(item.fs_type)) continue;
        VolumeRow row;
        // The caption captures copies because it is rendered again later, and because fs_type is
        // moved out of the item just below.
        row.text = LocalText([label = item.label, fs_type = item.fs_type, size = item.size] {
            const std::string name = label.empty() ? std::string(tr("卷")) : label;
            return name + " · " + filesystem_display_name(fs_type) + " · " + format_size(size);
        });
        row.device = std::move(item.path);
        row.fs_type = std::move(item.fs_type);
        rows.push_back(std::move(row));
    }
    return rows;
}

DirEntry volume_list_entry(const VolumeRow& volume) {
    DirEntry row;
    row.name = volume.text.text();
    row.is_dir = true;
    return row;
}

}  // namespace apps
