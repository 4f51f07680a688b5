// Device-mapper maps and their /dev/mapper nodes where no udev keeps them. A map made without
// udev may have no node, and a removed one may leave its node behind; so a map is found by the
// kernel's sysfs, or by a node that points at a live device of that map, never by a node alone,
// and a road that opens /dev/mapper/<name> makes the node it needs.
#pragma once

#include "guest/agent/core/agent.hpp"
#include "guest/agent/devices/block_devices.hpp"

namespace vellumd {

inline constexpr int kMaxDmMaps = 64;
inline constexpr std::size_t kDmNameSize = 128;

// The block device name of the map called `map` (dm-N); false when there is no such map.
bool dm_device_name(const char* map, char (&device)[kDeviceNameSize]);
bool dm_map_exists(const char* map);
// /dev/mapper/<map> made from the map's device number unless a live node is there: 0, ENOENT
// when there is no such map, or the errno of making the node.
int ensure_dm_node(const char* map);
// Removes /dev/mapper/<map> when it points at no live device of that map.
void remove_stale_dm_node(const char* map);
// The names of the maps beginning with prefix, at most kMaxDmMaps; their count.
int dm_maps_named(const char* prefix, char (&names)[kMaxDmMaps][kDmNameSize]);

}  // namespace vellumd
