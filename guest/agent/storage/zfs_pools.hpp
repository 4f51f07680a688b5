// ZFS pools for mounts: the one pool of a device imported (read-only unless the session may
// write) and exported again, and the ZFS name checks that mounting and unlocking use.
#pragma once

#include <cstddef>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

// Where an imported pool's datasets are mounted.
inline constexpr const char* kZfsRoot = "/run/kestrelvane/zfs-root";

int import_zfs_pools(const char* device, bool force, char* pool, std::size_t size);
int export_zfs_pool();
bool valid_zfs_name(const char* name);
bool zfs_dataset_exists(const char* name);
int find_zfs_member(const char* prefix, char (&out)[kPathSize]);

}  // namespace vellumd
