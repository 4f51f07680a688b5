/*
 * Finds partitions that carry a partition table of their own, puts a read-only loop device over
 * each, and sets the kernel's read-only flag on block devices. The table derived_devices links
 * each loop device to the partition under it and lasts between scans. A scan first drops entries
 * whose partition is gone, then attaches new ones, then flags base devices read-only so that what
 * it has just added is covered too.
 */
#include "guest/agent/devices/nested_tables.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/loop_devices.hpp"

namespace vellumd {

namespace {

// Keeps a repeated scan from stacking a second loop device on a partition that already has one.
bool is_derived_parent(const char* name) {
    for (int i = 0; i < derived_device_count; ++i) {
        if (std::strcmp(derived_devices[i].parent, name) == 0) return true;
    }
    return false;
}

void prune_derived_devices() {
    // Runs backwards because removal shifts later entries down: with three entries, dropping index
    // 1 moves entry 2 into its place, already checked, and the loop goes on to 0.
    for (int i = derived_device_count - 1; i >= 0; --i) {
        char sysfs[kDeviceNameSize];
        // The stored parent is the agent's name, which can differ from the one sysfs uses, so it
        // is translated before the lookup.
        sysfs_name_of(derived_devices[i].parent, sysfs);
        char path[kPathSize];
        std::snprintf(path, sizeof path, "/sys/class/block/%s", sysfs);
        struct stat st {};
        if (::stat(path, &st) == 0) continue;
        char child[kPathSize];
        if (device_path_of(derived_devices[i].child, child) == 0) detach_loop_device(child);
        for (int j = i; j + 1 < derived_device_count; ++j) derived_devices[j] = derived_devices[j + 1];
        --derived_device_count;
    }
}

}  // namespace

void scan_nested_partitions(AssemblyLog* log) {
    prune_derived_devices();
    char root[kDeviceNameSize];
    root_device_name(root);
    // Names are gathered before anything is attached, so new loop devices don't join the walk.
    // There is room for more names than the table holds, since many candidates turn out to have no
    // table.
    char candidates[kMaxDerivedDevices * 4][kDeviceNameSize];
    int count = 0;
    walk_block_devices([&](const char* name) {
        if (skip_device(name, root) || std::strcmp(device_class(name), "part") != 0 || is_derived_parent(name)) {
            return true;
        }
        // A name too long for the parent field would be cut there, and is_derived_parent() would
        // no longer match it on the next scan.
        if (device_sectors(name) < 2048 || std::strlen(name) >= sizeof derived_devices[0].parent) return true;
        std::snprintf(candidates[count++], kDeviceNameSize, "%s", name);
        return count < kMaxDerivedDevices * 4;
    });
    int attached = 0;
    for (int i = 0; i < count && derived_device_count < kMaxDerivedDevices; ++i) {
        const char* name = candidates[i];
        char type[128];
        // A recognised content type rules the partition out; a failed or empty lookup goes on to
        // the partition table probe.
        if (blkid_type(name, type) == 0 && type[0] != 0) continue;
        char path[kPathSize];
        if (device_path_of(name, path) != 0) continue;
        const char* argv[] = {"blkid", "-p", "-o", "value", "-s", "PTTYPE", path, nullptr};
        char output[4096];
        if (run_command(argv, nullptr, 0, 0, output, sizeof output) != 0) continue;
        trim_leading_space(output);
        trim_trailing_space(output);
        if (output[0] == 0) continue;
        char table_type[64];
        copy_text(table_type, sizeof table_type, output);
        char loop[kPathSize];
        int rc = attach_loop_device(path, true, true, 0, 0, loop);
        if (rc != 0) {
            assembly_log_line(log, "[nested] %s (%s): attach failed: %s\n", path, table_type, std::strerror(rc));
            continue;
        }
        DerivedDevice& entry = derived_devices[derived_device_count++];
        // Skips "/dev/", so "/dev/loop3" is stored as "loop3".
        copy_text(entry.child, sizeof entry.child, loop + 5);
        copy_text(entry.parent, sizeof entry.parent, name);
        assembly_log_line(log, "[nested] %s holds a %s partition table: %s (read-only)\n", path, table_type, loop);
        ++attached;
    }
    if (attached > 0) {
        // The walk that follows flags only devices present by then, so the new partitions get a
        // moment to appear.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        set_read_only_with_holders(true, false, nullptr);
    }
}

void set_read_only_with_holders(bool base, bool derived, AssemblyLog* log) {
    char root[kDeviceNameSize];
    root_device_name(root);
    char names[256][kDeviceNameSize];
    int count = 0;
    walk_block_devices([&](const char* name) {
        if (skip_device(name, root)) return true;
        const char* kind = device_class(name);
        bool wanted;
        if (std::strcmp(kind, "md") == 0) {
            wanted = derived;
        } else if (std::strcmp(kind, "dm") == 0) {
            char dm_name[256];
            read_block_attr(name, "dm/name", dm_name, sizeof dm_name);
            // Device-mapper devices with this name prefix keep their flag even when derived
            // devices are asked for.
            wanted = derived && std::strncmp(dm_name, "qvcow_", 6) != 0;
        } else {
            wanted = base;
        }
        if (wanted) std::snprintf(names[count++], kDeviceNameSize, "%s", name);
        return count < 256;
    });
    for (int i = 0; i < count; ++i) {
        char path[kPathSize];
        struct stat st {};
        if (device_path_of(names[i], path) != 0 || ::stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        char ro[16];
        read_block_attr(names[i], "ro", ro, sizeof ro);
        if (std::strcmp(ro, "1") == 0) continue;
        const char* argv[] = {"blockdev", "--setro", path, nullptr};
        char output[4096];
        int rc = run_command(argv, nullptr, 0, 0, output, sizeof output);
        // A failure is logged and the remaining devices are still handled; the caller gets no
        // result.
        if (rc != 0) assembly_log_step(log, "blockdev --setro", rc, output);
    }
}

}  // namespace vellumd
