/*
 * Lays writable device-mapper snapshots over block devices, so that writes land in a scratch file
 * and the device below keeps its contents. Creating one sizes a file in overlay_dir, attaches it
 * as a loop device, builds the map qvcow_<name> from device and loop, and records the name in
 * overlay_list, which the status probe walks later. Removal runs from the top down, map before
 * loop device, since the map holds what lies under it.
 */
#include "guest/agent/devices/cow_overlays.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/dm_nodes.hpp"
#include "guest/agent/devices/loop_devices.hpp"

namespace vellumd {

// Holds device names without the qvcow_ prefix; only the first overlay_count entries count.
char overlay_list[kMaxOverlays][64];
int overlay_count = 0;
char overlay_dir[kPathSize] = "/run/kestrelvane/overlays";
bool overlays_on_host_share = false;

namespace {

// In bytes: at most 512 MiB for a file in guest memory, at most 64 GiB on the host share, and no
// new overlay with less than 64 MiB free.
constexpr unsigned long long kMemoryCap = 536870912ULL;
constexpr unsigned long long kHostShareCap = 68719476736ULL;
constexpr unsigned long long kMinimumFree = 67108864ULL;

// A loop device already backed by the file: a map of an earlier agent run may still use it.
// Only the VM's own devices count: a hosted VM sees the machine's loop devices, and other VMs'
// overlay files have the same names in their own /run.
bool backing_file_in_use(const char* file) {
    bool used = false;
    walk_block_devices([&](const char* name) {
        if (std::strncmp(name, "loop", 4) != 0 || !device_allowed(name)) return true;
        char backing[kPathSize];
        read_block_attr(name, "loop/backing_file", backing, sizeof backing);
        if (std::strcmp(backing, file) == 0) used = true;
        return !used;
    });
    return used;
}

unsigned long long overlay_file_size(bool on_host_share, AssemblyLog* log, int& rc) {
    rc = 0;
    unsigned long long cap = on_host_share ? kHostShareCap : kMemoryCap;
    struct statvfs fs {};
    // When the free space cannot be read, the size falls back to the full cap instead of failing.
    if (::statvfs(overlay_dir, &fs) != 0) return cap;
    unsigned long long free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    if (free_bytes < kMinimumFree) {
        assembly_log_step(log, "overlay", ENOSPC,
                          on_host_share ? "not enough space left on the host share for another copy-on-write overlay"
                                        : "not enough guest memory left for another copy-on-write overlay");
        rc = ENOSPC;
        return 0;
    }
    // Taking only part of the free space leaves room for further overlays. In memory, 1 GiB free
    // gives 256 MiB, while 4 GiB free would give 1 GiB and is cut to 512 MiB; on the host share 10
    // GiB free gives 5 GiB.
    unsigned long long share = on_host_share ? free_bytes / 2 : free_bytes / 4;
    return share < cap ? share : cap;
}

}  // namespace

bool has_overlay(const char* name) {
    for (int i = 0; i < overlay_count; ++i) {
        if (std::strcmp(overlay_list[i], name) == 0) return true;
    }
    return false;
}

// A device that already has an overlay returns 0 at once, so a repeated call changes nothing. The
// name enters the list only after the map and its node exist.
int create_overlay(const char* name, AssemblyLog* log) {
    if (has_overlay(name)) return 0;
    if (overlay_count >= kMaxOverlays) return ENOSPC;
    // The name becomes part of a file name, a /dev path and a list entry, so a slash or a length
    // of 64 or more is refused.
    if (name[0] == 0 || std::strlen(name) >= sizeof overlay_list[0] || std::strchr(name, '/') != nullptr) return EINVAL;
    char sectors[64];
    // sysfs counts in 512-byte sectors, the unit of device-mapper tables, so the text goes into
    // the table unconverted.
    read_block_attr(name, "size", sectors, sizeof sectors);
    if (sectors[0] == 0) return ENOENT;
    int rc = make_dirs(overlay_dir);
    if (rc != 0) return rc;
    char file[kPathSize];
    int n = std::snprintf(file, sizeof file, "%s/%s.cow", overlay_dir, name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof file) return ENAMETOOLONG;
    // A map or a loop device left by an earlier agent run keeps its file: never truncate it under them.
    char map_name[80];
    std::snprintf(map_name, sizeof map_name, "qvcow_%s", name);
    if (dm_map_exists(map_name)) {
        char text[kPathSize + 64];
        std::snprintf(text, sizeof text, "copy-on-write map qvcow_%s already exists", name);
        assembly_log_step(log, "overlay", EEXIST, text);
        return EEXIST;
    }
    if (backing_file_in_use(file)) {
        char text[kPathSize + 64];
        std::snprintf(text, sizeof text, "copy-on-write file %s is in use", file);
        assembly_log_step(log, "overlay", EBUSY, text);
        return EBUSY;
    }
    unsigned long long size = overlay_file_size(overlays_on_host_share, log, rc);
    if (rc != 0) return rc;
    errno = 0;
    int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno != 0 ? errno : EIO;
    errno = 0;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        rc = errno != 0 ? errno : EIO;
        ::close(fd);
        return rc;
    }
    ::close(fd);
    char loop[kPathSize];
    rc = attach_loop_device(file, false, false, 0, 0, loop);
    assembly_log_step(log, "losetup overlay", rc, rc != 0 ? std::strerror(rc) : loop);
    if (rc != 0) return rc;
    char table[kPathSize + 256];
    // The device is the origin and the loop device takes the changed chunks. N makes the snapshot
    // non-persistent, so its contents do not outlive the map, and 8 sectors make chunks of 4 KiB.
    // For a 1 GiB nbd0 the table is "0 2097152 snapshot /dev/nbd0 /dev/loop3 N 8".
    std::snprintf(table, sizeof table, "0 %s snapshot /dev/%s %s N 8", sectors, name, loop);
    const char* argv[] = {"dmsetup", "create", map_name, "--table", table, nullptr};
    char output[4096];
    rc = run_command(argv, nullptr, 0, kDmToolTimeoutMs, output, sizeof output);
    assembly_log_step(log, "dmsetup create overlay", rc, output);
    if (rc == 0) {
        // The tools open the overlay by its /dev/mapper path.
        rc = ensure_dm_node(map_name);
        if (rc != 0) assembly_log_step(log, "overlay node", rc, std::strerror(rc));
    }
    if (rc != 0) {
        // This also serves when dmsetup made no map: the removal then goes straight on to
        // detaching the loop device.
        remove_dm_device(map_name, loop, nullptr);
        return rc;
    }
    std::snprintf(overlay_list[overlay_count++], sizeof overlay_list[0], "%s", name);
    return 0;
}

void overlay_raid_members(AssemblyLog* log, bool image_devices_only) {
    char root[kDeviceNameSize];
    root_device_name(root);
    char members[kMaxOverlays * 2][kDeviceNameSize];
    // Names are gathered first and overlays made afterwards, because create_overlay attaches loop
    // devices and so changes the directory the walk reads.
    int count = 0;
    walk_block_devices([&](const char* name) {
        if (skip_device(name, root)) return true;
        const char* kind = device_class(name);
        if (std::strcmp(kind, "disk") != 0 && std::strcmp(kind, "part") != 0) return true;
        if (image_devices_only && !derives_from_image(name)) return true;
        std::snprintf(members[count++], kDeviceNameSize, "%s", name);
        return count < kMaxOverlays * 2;
    });
    for (int i = 0; i < count; ++i) {
        char type[128];
        blkid_type(members[i], type);
        if (std::strcmp(type, "linux_raid_member") == 0 || std::strcmp(type, "LVM2_member") == 0) {
            // The result is dropped, so one member that fails does not keep the others from
            // getting their overlays.
            create_overlay(members[i], log);
        }
    }
}

const char* probe_overlay_status(char (&problem)[96]) {
    problem[0] = 0;
    const char* result = "ok";
    for (int i = 0; i < overlay_count; ++i) {
        char map_name[80];
        format_text(map_name, sizeof map_name, "qvcow_%s", overlay_list[i]);
        const char* argv[] = {"dmsetup", "status", map_name, nullptr};
        char output[512];
        // A map whose status cannot be read is passed over and leaves the result as it was.
        if (run_command(argv, nullptr, 0, 0, output, sizeof output) != 0) continue;
        const char* state = nullptr;
        if (std::strstr(output, "Invalid") != nullptr || std::strstr(output, "Overflow") != nullptr) {
            state = "invalid";
        } else if (const char* at = std::strstr(output, "snapshot "); at != nullptr) {
            unsigned long long used = 0;
            unsigned long long total = 0;
            char slash = 0;
            // The status reads like "0 2097152 snapshot 922/1024 16", and the offset 9 skips
            // "snapshot ". The limit is nine tenths in whole numbers: 922 * 10 = 9220 reaches 1024
            // * 9 = 9216, while 921 does not.
            if (std::sscanf(at + 9, "%llu%c%llu", &used, &slash, &total) == 3 && slash == '/' && total != 0 &&
                used * 10 >= total * 9) {
                state = "nearly_full";
            }
        }
        // An invalid map outranks a nearly full one: the first invalid map stays the answer to the
        // end, while a later nearly full map replaces an earlier one.
        if (state == nullptr || std::strcmp(result, "invalid") == 0) continue;
        result = state;
        std::snprintf(problem, sizeof problem, "%s", map_name);
    }
    return result;
}

// The kernel's map decides, not its node: a map made without udev may have no node and still
// hold its drive.
int remove_dm_device(const char* name, const char* loop_path, const char* file_path) {
    char output[4096] = "";
    // The exit code of dmsetup is not used; each round asks again whether the map is there. There
    // are up to five tries with half a second between them.
    for (int attempt = 0; attempt < 5 && dm_map_exists(name); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const char* argv[] = {"dmsetup", "remove", "--retry", name, nullptr};
        run_command(argv, nullptr, 0, kDmToolTimeoutMs, output, sizeof output);
    }
    if (dm_map_exists(name)) {
        log_line("scratch snapshot %s could not be removed and still holds its drive (mounts will fail with EBUSY): %s\n",
                 name, output);
        return EBUSY;
    }
    remove_stale_dm_node(name);
    // Only now is the loop device free to go, as a live map would still hold it.
    if (loop_path != nullptr && loop_path[0] != 0) detach_loop_device(loop_path);
    if (file_path != nullptr) ::unlink(file_path);
    return 0;
}

// Here name is the full map name, not the device name that create_overlay takes. The caller need
// not know the loop device: it is found through its backing file once the map is gone.
void release_overlay(const char* name, const char* file_path) {
    remove_stale_dm_node(name);
    if (!dm_map_exists(name) || remove_dm_device(name, nullptr, file_path) != 0) return;
    std::size_t n = std::strlen(file_path);
    char loops[64][kDeviceNameSize];
    int count = 0;
    walk_block_devices([&](const char* device) {
        if (std::strncmp(device, "loop", 4) != 0 || !device_allowed(device)) return true;
        char backing[kPathSize];
        read_block_attr(device, "loop/backing_file", backing, sizeof backing);
        // The file has just been unlinked, and the kernel then adds " (deleted)" to the backing
        // path, so only the beginning is compared. An empty file_path would match every loop
        // device, hence the check on n.
        if (n > 0 && std::strncmp(backing, file_path, n) == 0) std::snprintf(loops[count++], kDeviceNameSize, "%s", device);
        return count < 64;
    });
    // Detaching waits until the walk is over, so the device list does not change while it is read.
    for (int i = 0; i < count; ++i) {
        char path[kPathSize];
        if (device_path_of(loops[i], path) == 0) detach_loop_device(path);
    }
}

}  // namespace vellumd
