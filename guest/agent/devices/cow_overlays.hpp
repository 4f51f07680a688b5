// Copy-on-write overlays: a device-mapper snapshot over a served device whose changed blocks
// go to a sparse file, so tools that must write never reach the served disk.
#pragma once

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/assembly_log.hpp"

namespace vellumd {

inline constexpr int kMaxOverlays = 32;
// Bound on one dmsetup run: with udev expected but not running it would wait for udev for ever.
inline constexpr int kDmToolTimeoutMs = 30000;

extern char overlay_list[kMaxOverlays][64];
extern int overlay_count;
extern char overlay_dir[kPathSize];
extern bool overlays_on_host_share;

bool has_overlay(const char* name);
int create_overlay(const char* name, AssemblyLog* log);
// Overlays every md and LVM member; image_devices_only passes over what no attached image holds.
void overlay_raid_members(AssemblyLog* log, bool image_devices_only);
// "ok", "nearly_full" or "invalid"; problem receives the map with the problem or stays empty.
const char* probe_overlay_status(char (&problem)[96]);
// Removes the map while the kernel has it, then its loop device (when given) and file (when given).
int remove_dm_device(const char* name, const char* loop_path, const char* file_path);
void release_overlay(const char* name, const char* file_path);

}  // namespace vellumd
