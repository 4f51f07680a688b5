// Whether Windows left an NTFS volume hibernated or in its fast-start cache, found without ever
// writing the device: the probe runs on a scratch snapshot, or reads only the hibernation file.
#pragma once

namespace vellumd {

inline constexpr int kNtfsUnknown = -1;
inline constexpr int kNtfsClean = 0;
inline constexpr int kNtfsHibernated = 1;
inline constexpr int kNtfsUnclean = 2;
inline constexpr int kNtfsWindowsCache = 3;

// One of the states above; name (the session id) names the scratch snapshot and mount point.
int probe_ntfs_hibernation(const char* device, const char* name);

}  // namespace vellumd
