/*
 * Finds out how Windows left an NTFS volume, by one of two ways. The preferred one runs
 * ntfs-3g.probe on a device-mapper snapshot, so that writes land in a scratch file behind a loop
 * device, and maps the exit status to a state. Where the tool is absent or the snapshot fails, the
 * volume is mounted read-only and the start of its hibernation file is read. Both ways take down
 * what they set up before returning.
 */
#include "guest/agent/mounts/ntfs_hibernation.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/cow_overlays.hpp"
#include "guest/agent/devices/device_access.hpp"
#include "guest/agent/devices/dm_nodes.hpp"
#include "guest/agent/devices/loop_devices.hpp"
#include "guest/agent/mounts/mount_call.hpp"
#include "guest/agent/mounts/mount_options.hpp"
#include "guest/agent/mounts/ntfs_driver.hpp"

namespace vellumd {

namespace {

constexpr const char* kProbeOverlayDir = "/run/kestrelvane/overlays";
constexpr unsigned long long kScratchSize = 67108864ULL;
constexpr int kProbeTimeoutMs = 20000;

bool probe_tool_present() {
    for (const char* program : {"/usr/bin/ntfs-3g.probe", "/bin/ntfs-3g.probe"}) {
        char path[kPathSize];
        if (::access(tool_path(program, path, sizeof path), X_OK) == 0) return true;
    }
    return false;
}

int state_from_probe(int status, const char* output) {
    if (status == 14) {
        if (std::strstr(output, "Windows is hibernated") != nullptr) return kNtfsHibernated;
        if (std::strstr(output, "kept in Windows cache") != nullptr) return kNtfsWindowsCache;
        // Status 14 without either phrase counts as hibernated, the stricter state: the session
        // mount lets the user's confirmation override the Windows cache but not this.
        return kNtfsHibernated;
    }
    if (status == 15) return kNtfsUnclean;
    if (status == 0) return kNtfsClean;
    return kNtfsUnknown;
}

// ntfs-3g.probe on a non-persistent snapshot whose writes go to a sparse scratch file; false when
// the snapshot cannot be set up.
bool probe_on_snapshot(const char* device, const char* name, int& state) {
    unsigned long long size = device_size(device);
    if (size < 512) return false;
    char map[kPathSize];
    char cow[kPathSize];
    std::snprintf(map, sizeof map, "qvprobe_%s", name);
    std::snprintf(cow, sizeof cow, "%s/qvprobe_%s.cow", kProbeOverlayDir, name);
    if (make_dirs(kProbeOverlayDir) != 0) return false;
    release_overlay(map, cow);
    int fd = ::open(cow, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Growing the file this way allocates no blocks; space is used only as the snapshot takes
    // writes.
    bool sized = ::ftruncate(fd, static_cast<off_t>(kScratchSize)) == 0;
    ::close(fd);
    char loop[kPathSize];
    if (!sized || attach_loop_device(cow, false, false, 0, 0, loop) != 0) {
        ::unlink(cow);
        return false;
    }
    char table[kPathSize + 128];
    // Lengths are in 512-byte sectors: a 1 GiB device gives "0 2097152 snapshot <device> <loop> N
    // 8", with chunks of 8 sectors, or 4 KiB.
    std::snprintf(table, sizeof table, "0 %llu snapshot %s %s N 8", size / 512, device, loop);
    const char* create[] = {"dmsetup", "create", map, "--table", table, nullptr};
    char output[4096];
    int rc = run_command(create, nullptr, 0, kDmToolTimeoutMs, output, sizeof output);
    if (rc == 0) {
        // rc carries on into the shared failure branch, with output rewritten so that the log line
        // there fits both failures.
        rc = ensure_dm_node(map);
        if (rc != 0) format_text(output, sizeof output, "no node /dev/mapper/%s: %s", map, std::strerror(rc));
    }
    if (rc != 0) {
        log_line("scratch snapshot of %s failed: %s\n", device, output);
        // A map that was made holds the device: it goes before the fallback mounts it.
        remove_dm_device(map, loop, cow);
        return false;
    }
    char snapshot[kPathSize];
    format_text(snapshot, sizeof snapshot, "/dev/mapper/%s", map);
    const char* probe[] = {"ntfs-3g.probe", "--readwrite", snapshot, nullptr};
    int status = run_command(probe, nullptr, 0, kProbeTimeoutMs, output, sizeof output);
    // Removed before the result is judged, so the device is free again whatever the probe said;
    // status and output are already in local memory.
    remove_dm_device(map, loop, cow);
    log_line("ntfs-3g.probe %s: exit %d %s\n", device, status, output);
    state = state_from_probe(status, output);
    return true;
}

// Reads only the first bytes of hiberfil.sys through a read-only mount of a read-only device;
// never reports clean.
int probe_hibernation_file(const char* device, const char* name) {
    char mount_point[kPathSize];
    std::snprintf(mount_point, sizeof mount_point, "%s/probe-%s", kRunDir, name);
    if (make_dirs(mount_point) != 0) return kNtfsUnknown;
    int was_read_only = 0;
    // "ro" restricts the users of the mount; the mark on the block device also stops writes by the
    // driver. The former state is kept for the restore below.
    bool marked = set_block_read_only(device, 1, &was_read_only) == 0;
    int rc = mount_with_options(device, mount_point, ntfs_mount_type(), "ro");
    int state = kNtfsUnknown;
    if (rc == 0) {
        char file[kPathSize + 16];
        std::snprintf(file, sizeof file, "%s/hiberfil.sys", mount_point);
        // O_NOFOLLOW, because a symbolic link on the volume would be resolved among the guest's
        // own files.
        int fd = ::open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            char magic[4];
            // Anything else, such as a short read or other first bytes, leaves the state unknown:
            // this file alone cannot prove the volume clean.
            if (::read(fd, magic, sizeof magic) == 4 && strncasecmp(magic, "hibr", 4) == 0) state = kNtfsHibernated;
            ::close(fd);
        }
        if (::umount2(mount_point, 0) != 0) ::umount2(mount_point, MNT_DETACH);
    }
    // Undone only if this call set the mark on a writable device; one that was read-only before
    // stays so. It comes after the unmount, so the driver does not see the device turn writable.
    if (marked && was_read_only == 0) set_block_read_only(device, 0, nullptr);
    ::rmdir(mount_point);
    log_line("ntfs state of %s (hiberfil.sys only): %d\n", device, state);
    return state;
}

}  // namespace

int probe_ntfs_hibernation(const char* device, const char* name) {
    int state = kNtfsUnknown;
    // The fallback runs only when the snapshot could not be used. A probe that ran and gave
    // kNtfsUnknown is final.
    if (probe_tool_present() && probe_on_snapshot(device, name, state)) return state;
    return probe_hibernation_file(device, name);
}

}  // namespace vellumd
