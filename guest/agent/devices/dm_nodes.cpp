/*
 * Matches device-mapper map names to kernel devices and makes or removes their nodes in
 * /dev/mapper. Two lookups carry the work: one walks the block devices for a dm- entry whose
 * dm/name equals the map, the other follows the node to its device and checks that name again.
 * Finding a device tries the kernel's list first and then the node. Making or removing a node
 * starts with the node, so a live one is left untouched.
 */
#include "guest/agent/devices/dm_nodes.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "guest/agent/core/run_dir.hpp"

namespace vellumd {

namespace {

constexpr const char* kMapperDir = "/dev/mapper";

// Refuses names that would leave /dev/mapper or hit control, the device mapper's own node there,
// because callers unlink and create at this path.
bool mapper_path(const char* map, char (&path)[kPathSize]) {
    return map[0] != 0 && std::strchr(map, '/') == nullptr && std::strcmp(map, ".") != 0 &&
           std::strcmp(map, "..") != 0 && std::strcmp(map, "control") != 0 &&
           format_text(path, sizeof path, "%s/%s", kMapperDir, map);
}

// The map of that name as the kernel lists it, among the VM's own devices.
bool kernel_map(const char* map, char (&device)[kDeviceNameSize]) {
    device[0] = 0;
    walk_block_devices([&](const char* name) {
        if (std::strncmp(name, "dm-", 3) != 0 || !device_allowed(name)) return true;
        char dm_name[kDmNameSize];
        read_block_attr(name, "dm/name", dm_name, sizeof dm_name);
        if (std::strcmp(dm_name, map) != 0) return true;
        copy_text(device, sizeof device, name);
        return false;
    });
    return device[0] != 0;
}

// The device /dev/mapper/<map> points at, when the kernel has it and it is no other map.
bool live_node(const char* map, char (&device)[kDeviceNameSize]) {
    device[0] = 0;
    char path[kPathSize];
    struct stat st {};
    // stat follows links, so a symlink and a node made by mknod are both judged by the device they
    // lead to.
    if (!mapper_path(map, path) || ::stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    char link[64];
    // Sysfs resolves the number to the device's directory: if 253:3 ends in block/dm-3, the name
    // taken is dm-3.
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    char resolved[PATH_MAX];
    if (::realpath(link, resolved) == nullptr) return false;
    const char* slash = std::strrchr(resolved, '/');
    agent_name_of(slash != nullptr ? slash + 1 : resolved, device);
    // A device number can be reused by a later map, so the map name must match too; a device not
    // called dm- skips this check.
    if (std::strncmp(device, "dm-", 3) == 0) {
        char dm_name[kDmNameSize];
        read_block_attr(device, "dm/name", dm_name, sizeof dm_name);
        if (std::strcmp(dm_name, map) != 0) device[0] = 0;
    }
    return device[0] != 0;
}

}  // namespace

bool dm_device_name(const char* map, char (&device)[kDeviceNameSize]) {
    return kernel_map(map, device) || live_node(map, device);
}

bool dm_map_exists(const char* map) {
    char device[kDeviceNameSize];
    return dm_device_name(map, device);
}

int ensure_dm_node(const char* map) {
    char path[kPathSize];
    if (!mapper_path(map, path)) return EINVAL;
    char device[kDeviceNameSize];
    if (live_node(map, device)) return 0;
    if (!kernel_map(map, device)) return ENOENT;
    dev_t dev{};
    if (!sysfs_dev_number(device, dev)) return ENOENT;
    // A node left by an earlier map of this name points elsewhere.
    struct stat st {};
    // lstat also finds a dangling symlink, which stat would miss and which would make mknod fail
    // with EEXIST.
    if (::lstat(path, &st) == 0 && ::unlink(path) != 0) return errno;
    int rc = make_dirs(kMapperDir);
    if (rc != 0) return rc;
    if (::mknod(path, S_IFBLK | 0600, dev) != 0 && errno != EEXIST) return errno;
    return 0;
}

void remove_stale_dm_node(const char* map) {
    char path[kPathSize];
    char device[kDeviceNameSize];
    if (!mapper_path(map, path) || live_node(map, device)) return;
    struct stat st {};
    // Anything other than a block node or a symlink stays in place.
    if (::lstat(path, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode))) ::unlink(path);
}

int dm_maps_named(const char* prefix, char (&names)[kMaxDmMaps][kDmNameSize]) {
    int count = 0;
    const std::size_t n = std::strlen(prefix);
    // A map found both in sysfs and through its node is listed once.
    auto add = [&](const char* map) {
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(names[i], map) == 0) return;
        }
        if (count < kMaxDmMaps) copy_text(names[count++], kDmNameSize, map);
    };
    walk_block_devices([&](const char* name) {
        if (std::strncmp(name, "dm-", 3) != 0 || !device_allowed(name)) return true;
        char dm_name[kDmNameSize];
        read_block_attr(name, "dm/name", dm_name, sizeof dm_name);
        if (dm_name[0] != 0 && std::strncmp(dm_name, prefix, n) == 0) add(dm_name);
        return count < kMaxDmMaps;
    });
    if (DIR* dir = ::opendir(kMapperDir)) {
        while (dirent* entry = ::readdir(dir)) {
            char device[kDeviceNameSize];
            // A longer name would be cut when copied and would no longer name its map.
            if (std::strncmp(entry->d_name, prefix, n) == 0 && std::strlen(entry->d_name) < kDmNameSize &&
                live_node(entry->d_name, device)) {
                add(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    return count;
}

}  // namespace vellumd
