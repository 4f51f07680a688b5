/*
 * Brings up the storage layers found on the guest's disks: md arrays first, then btrfs, LVM
 * volumes and ZFS pools, because a later layer may lie on an earlier one. A request is turned into
 * a set of keys, the steps run in that order and write to one log, and the log's tail goes into
 * the reply. Under the read-only policy, devices are set read-only before and after the steps,
 * overlays can stand in for RAID members, and most tool failures are reported instead of ending
 * the request. The device scans and the LVM filter depend on images_only and the overlay list, so
 * both must be settled before the tools run. The code also picks the device to export.
 */
#include "guest/agent/storage/storage_assembly.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/host_share_paths.hpp"
#include "guest/agent/core/mount_table.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/cow_overlays.hpp"
#include "guest/agent/devices/dm_nodes.hpp"
#include "guest/agent/devices/nested_tables.hpp"
#include "guest/agent/storage/zfs_pools.hpp"
#include "qvproto/byte_order.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

// Set afresh by read_keys for each assembly. The value stays afterwards, so a later
// op_activate_lvm builds its LVM filter from the last assembly's choice.
bool images_only = false;
// Both counts belong to the latest assembly; assemble_storage zeroes them before the md step.
int md_newer_kernel_count = 0;
int md_newer_kernel_failed_count = 0;

namespace {

using qvproto::le32;
namespace assembly = qvproto::assembly;
namespace overlays = qvproto::overlays;
namespace reply_head = qvproto::reply_head;
namespace status_set = qvproto::status_set;

constexpr const char* kMdadmConf = "/run/kestrelvane/mdadm.conf";
constexpr const char* kZfsDevices = "/run/kestrelvane/zfs-devices";
constexpr std::uint32_t kMdMagic = 0xA92B4EFC;
// The reply carries this many bytes from the end of the log, where the latest steps are.
constexpr std::size_t kLogReplyLimit = 3000;
constexpr int kMaxNewerKernelMembers = 32;

bool policy_read_only() { return agent_status.access_policy_readonly != 0; }

// LVM's own rule for volume group names; a name read from a disk that breaks it never reaches a tool.
bool valid_lvm_name(const char* name) {
    if (name[0] == 0 || name[0] == '-') return false;
    for (const char* p = name; *p != 0; ++p) {
        if (!name_char(*p) && *p != '+') return false;
    }
    return true;
}

bool is_space_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Copies the closing null too, so the buffer is a complete string after each call. Text that
// doesn't fit changes nothing; the longest content is 4095 characters.
bool append_text(char (&buffer)[4096], std::size_t& used, const char* text) {
    std::size_t n = std::strlen(text);
    if (used + n >= sizeof buffer) return false;
    std::memcpy(buffer + used, text, n + 1);
    used += n;
    return true;
}

// What one request asks for, with defaults already applied. The int fields are 0 or 1; the text
// fields keep the pointers form_text returned, without a copy.
struct AssemblyKeys {
    int degraded;
    int force;
    int overlay;
    int lvm;
    int zfs;
    int md;
    const char* md_members;
    int md_readonly;
    const char* activation_mode;
    int overlay_on_host_share;
};

// Defaults depend on the policy: a read-only session accepts degraded arrays unless told
// otherwise, while a read-write one must ask for them.
AssemblyKeys read_keys(const RequestContext& request, bool ro) {
    AssemblyKeys keys{};
    keys.degraded = static_cast<int>(parse_int_clamped(form_value(request, "degraded"), ro ? 1 : 0, 0, 1));
    keys.force = static_cast<int>(parse_int_clamped(form_value(request, "force"), 0, 0, 1));
    // Forced assembly may rewrite members' superblocks, so under the read-only policy force=1
    // turns overlays on unless the request sets the key itself.
    keys.overlay = static_cast<int>(parse_int_clamped(form_value(request, "overlay"), keys.force == 1 && ro ? 1 : 0, 0, 1));
    keys.lvm = static_cast<int>(parse_int_clamped(form_value(request, "lvm"), 1, 0, 1));
    keys.zfs = static_cast<int>(parse_int_clamped(form_value(request, "zfs"), 1, 0, 1));
    keys.md = static_cast<int>(parse_int_clamped(form_value(request, "md"), 1, 0, 1));
    keys.md_members = form_text(request, "md_members");
    // The read-only policy overrides whatever the request says here.
    keys.md_readonly = ro ? 1 : static_cast<int>(parse_int_clamped(form_value(request, "md_readonly"), 0, 0, 1));
    keys.activation_mode = form_text(request, "activation_mode");
    // Without a request value, a read-only session gets "partial" when degraded is 1 and
    // "degraded" when it is 0. In a read-write session the pointer stays null and vgchange uses
    // its own default.
    if (keys.activation_mode == nullptr && ro) keys.activation_mode = keys.degraded == 1 ? "partial" : "degraded";
    keys.overlay_on_host_share = static_cast<int>(parse_int_clamped(form_value(request, "overlay_on_host_share"), 0, 0, 1));
    const char* sources = form_value(request, "sources");
    images_only = sources != nullptr && std::strcmp(sources, "images") == 0;
    return keys;
}

// Has to run before the first overlay of the assembly is created. A request without the key does
// not move the location back: the last line reports the one already in force.
void choose_overlay_location(const AssemblyKeys& keys, AssemblyLog& log) {
    if (keys.overlay_on_host_share == 1) {
        char share[kPathSize];
        char dir[kPathSize];
        int n = 0;
        if (host_share_mounted(share)) n = std::snprintf(dir, sizeof dir, "%s/.qv-overlays", share);
        // snprintf returns the length it wanted to write, so a path that would have been cut is
        // refused here.
        if (n > 0 && static_cast<std::size_t>(n) < sizeof dir) {
            std::memcpy(overlay_dir, dir, sizeof dir);
            overlays_on_host_share = true;
            assembly_log_line(&log, "[overlay] overlay_location=host_share\n");
            return;
        }
        assembly_log_line(&log, "[overlay] host share not mounted: copy-on-write files stay in guest memory\n");
    }
    assembly_log_line(&log, overlays_on_host_share ? "[overlay] overlay_location=host_share\n"
                                                   : "[overlay] overlay_location=memory\n");
}

// Sums the 256-byte header and two bytes per device slot as little-endian words. With max_dev 3
// the size is 262: 65 words and one trailing half word. The caller must have zeroed the stored
// checksum, which lies inside the summed range.
std::uint32_t md_superblock_checksum(const unsigned char* sb, std::uint32_t max_dev) {
    std::size_t size = 256 + 2 * static_cast<std::size_t>(max_dev);
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) sum += le32(sb + i);
    if (i + 2 <= size) sum += static_cast<std::uint32_t>(sb[i]) | (static_cast<std::uint32_t>(sb[i + 1]) << 8);
    // Folds the carries back into 32 bits: a sum of 0x100000005 gives 5 + 1 = 6.
    return static_cast<std::uint32_t>((sum & 0xFFFFFFFFULL) + (sum >> 32));
}

// Clears the logical block size that newer kernels write, on the member's overlay only.
int patch_newer_superblock(const char* overlay_path, long long& offset_out) {
    // A negative result means there is nothing to patch: no overlay could be opened, or no
    // matching superblock was found on it. Zero means patched, and a positive value is an errno.
    int fd = ::open(overlay_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // The search reports just superblocks whose bytes 224 to 255 are not all zero, so an overlay
    // patched earlier yields -1 and is not written again.
    long long offset = find_md_superblock(fd);
    ::close(fd);
    offset_out = offset;
    if (offset < 0) return -1;
    fd = ::open(overlay_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno != 0 ? errno : EIO;
    unsigned char sb[4096];
    int rc = 0;
    // Read again through the new descriptor, so the magic and the slot count are checked on the
    // very bytes that get changed.
    if (::pread(fd, sb, sizeof sb, offset) != static_cast<ssize_t>(sizeof sb)) {
        rc = errno != 0 ? errno : EIO;
    } else if (le32(sb) != kMdMagic) {
        rc = EIO;
    } else if (le32(sb + 220) > 1920) {
        // 256 + 2 * 1920 is 4096, the size of the buffer; a larger slot count would send the
        // checksum past its end.
        rc = EINVAL;
    } else {
        // The checksum field at 216 counts in its own sum, so it is zeroed first and filled in
        // after the other bytes have their final values.
        qvproto::store_le<std::uint32_t>(sb + 216, 0);
        std::memset(sb + 224, 0, 32);
        qvproto::store_le<std::uint32_t>(sb + 216, md_superblock_checksum(sb, le32(sb + 220)));
        if (::pwrite(fd, sb, sizeof sb, offset) != static_cast<ssize_t>(sizeof sb) || ::fsync(fd) != 0) {
            rc = errno != 0 ? errno : EIO;
        }
    }
    ::close(fd);
    return rc;
}

// Finds RAID members whose superblock has the bytes that patch_newer_superblock clears. It reads
// the devices themselves, not their overlays, so a member is still found after its overlay was
// patched. The result is at most 32 names.
int collect_newer_kernel_members(char (&names)[kMaxNewerKernelMembers][kDeviceNameSize]) {
    char root[kDeviceNameSize];
    root_device_name(root);
    char candidates[128][kDeviceNameSize];
    int candidate_count = 0;
    walk_block_devices([&](const char* name) {
        if (skip_device(name, root) || std::strlen(name) > 63) return true;
        const char* kind = device_class(name);
        if (std::strcmp(kind, "disk") != 0 && std::strcmp(kind, "part") != 0) return true;
        if (images_only && !derives_from_image(name)) return true;
        std::snprintf(candidates[candidate_count++], kDeviceNameSize, "%s", name);
        // Returning false ends the walk, which keeps the index inside the table of 128.
        return candidate_count < 128;
    });
    int count = 0;
    for (int i = 0; i < candidate_count && count < kMaxNewerKernelMembers; ++i) {
        char type[128];
        blkid_type(candidates[i], type);
        // The blkid type is a cheap filter; the superblock is read just for devices that pass it.
        if (std::strcmp(type, "linux_raid_member") != 0) continue;
        char path[kPathSize];
        if (device_path_of(candidates[i], path) != 0) continue;
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        long long offset = find_md_superblock(fd);
        ::close(fd);
        if (offset >= 0) std::snprintf(names[count++], kDeviceNameSize, "%s", candidates[i]);
    }
    return count;
}

void handle_newer_kernel_members(AssemblyLog& log, char (&names)[kMaxNewerKernelMembers][kDeviceNameSize], int count) {
    if (count == 0) return;
    // Runs whatever the overlay key says, because the patch may go to an overlay but not to the
    // disk below it.
    overlay_raid_members(&log, images_only);
    for (int i = 0; i < count; ++i) {
        char overlay_path[kPathSize];
        format_text(overlay_path, sizeof overlay_path, "/dev/mapper/qvcow_%s", names[i]);
        long long offset = -1;
        int rc = patch_newer_superblock(overlay_path, offset);
        if (rc < 0) continue;
        assembly_log_line(&log, "[md 6.19 superblock] /dev/%s: logical_block_size cleared on its overlay at %lld: %s\n",
                          names[i], offset, rc == 0 ? "ok" : std::strerror(rc));
    }
}

// Takes a plain node directly under /dev, such as /dev/sda1. A second slash is refused, as in
// /dev/mapper/x, because the part after /dev/ also serves as the overlay's name.
bool valid_member_path(const char* member) {
    if (std::strncmp(member, "/dev/", 5) != 0) return false;
    const char* base = member + 5;
    std::size_t n = std::strlen(base);
    if (n == 0 || n > 63 || base[0] == '.' || std::strchr(base, '/') != nullptr) return false;
    for (const char* p = base; *p != 0; ++p) {
        if (!name_char(*p)) return false;
    }
    struct stat st {};
    return ::stat(member, &st) == 0 && S_ISBLK(st.st_mode);
}

// Writes the DEVICE line that limits which devices mdadm examines. Named members come first, then
// attached images, then everything. EINVAL comes with a reply text already set; for ENAMETOOLONG
// the caller sets it.
int build_device_line(const AssemblyKeys& keys, char (&line)[2048]) {
    std::size_t used = 0;
    auto add = [&](const char* text) {
        std::size_t n = std::strlen(text);
        if (used + n >= sizeof line) return false;
        std::memcpy(line + used, text, n + 1);
        used += n;
        return true;
    };
    line[0] = 0;
    if (keys.md_members != nullptr) {
        add("DEVICE");
        char members[4096];
        std::snprintf(members, sizeof members, "%s", keys.md_members);
        char* save = nullptr;
        for (char* member = strtok_r(members, ",", &save); member != nullptr; member = strtok_r(nullptr, ",", &save)) {
            if (!valid_member_path(member)) {
                set_reply_text("invalid md member %s", member);
                return EINVAL;
            }
            char entry[kPathSize];
            // An overlay shows the same superblock as its member, so the line names one of the
            // two, and the overlay wins: /dev/sda1 turns into /dev/mapper/qvcow_sda1.
            if (has_overlay(member + 5)) {
                std::snprintf(entry, sizeof entry, " /dev/mapper/qvcow_%s", member + 5);
            } else {
                std::snprintf(entry, sizeof entry, " %s", member);
            }
            if (!add(entry)) return ENAMETOOLONG;
        }
        return add("\n") ? 0 : ENAMETOOLONG;
    }
    if (images_only) {
        // Attached images are loop devices, so this pattern leaves out overlays of other disks.
        if (overlay_count > 0) return add("DEVICE /dev/mapper/qvcow_loop*\n") ? 0 : ENAMETOOLONG;
        add("DEVICE");
        for (int i = 0; i < attached_image_count; ++i) {
            char entry[128];
            format_text(entry, sizeof entry, " /dev/%s /dev/%sp*", attached_images[i].loop, attached_images[i].loop);
            // Keeps room for the newline and the closing null. Images past that point are left off
            // the line and the request goes on.
            if (used + std::strlen(entry) + 2 > 2047) break;
            add(entry);
        }
        // With no image attached, /dev/null gives mdadm a device list that holds no disk of the
        // guest.
        return add(attached_image_count > 0 ? "\n" : " /dev/null\n") ? 0 : ENAMETOOLONG;
    }
    // Once overlays exist, mdadm sees nothing but them; listing the members too would show it each
    // superblock twice.
    add(overlay_count > 0 ? "DEVICE /dev/mapper/qvcow_*\n" : "DEVICE partitions containers\n");
    return 0;
}

// The --readonly given at assembly does not reach arrays that were already running, so this pass
// goes over the md devices the kernel knows, 64 at most.
void mark_md_arrays_read_only(AssemblyLog& log) {
    char arrays[64][kDeviceNameSize];
    int count = 0;
    walk_block_devices([&](const char* name) {
        // Partitions of an array, such as md0p1, share the prefix but have no md directory in
        // sysfs.
        if (std::strncmp(name, "md", 2) == 0 && sysfs_block_entry_exists(name, "md")) {
            std::snprintf(arrays[count++], kDeviceNameSize, "%s", name);
        }
        return count < 64;
    });
    for (int i = 0; i < count; ++i) {
        // An array assembled read-only is so already, and the kernel refuses to set it again.
        char state[32];
        read_block_attr(arrays[i], "md/array_state", state, sizeof state);
        if (std::strcmp(state, "readonly") == 0) continue;
        char path[kPathSize];
        if (device_path_of(arrays[i], path) != 0) continue;
        const char* argv[] = {"mdadm", "--readonly", path, nullptr};
        char output[4096];
        int rc = run_command(argv, nullptr, 0, 0, output, sizeof output);
        if (rc != 0) assembly_log_step(&log, "mdadm --readonly", rc, output);
    }
}

// Members whose overlay no md array holds.
int count_unassembled(char (&names)[kMaxNewerKernelMembers][kDeviceNameSize], int count) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        // By the kernel's name: a node made without udev is no link to dm-N.
        char map[kDmNameSize];
        format_text(map, sizeof map, "qvcow_%s", names[i]);
        char kernel[kDeviceNameSize];
        char holders[4096] = "";
        // The text stays empty when the overlay has no kernel device, so such a member counts as
        // unassembled. A member in use has a holder such as md127.
        if (dm_device_name(map, kernel)) list_block_links(kernel, "holders", holders, sizeof holders);
        if (std::strstr(holders, "md") == nullptr) ++failed;
    }
    return failed;
}

// A nonzero return ends the whole assembly. An mdadm failure that a read-only session tolerates
// comes back through mdadm_status with a return of 0.
int run_md_steps(const AssemblyKeys& keys, bool ro, AssemblyLog& log, int& mdadm_status) {
    mdadm_status = 0;
    char newer[kMaxNewerKernelMembers][kDeviceNameSize];
    int newer_count = 0;
    if (ro) {
        // Comes before build_device_line, which looks at the overlays this step may create.
        newer_count = collect_newer_kernel_members(newer);
        handle_newer_kernel_members(log, newer, newer_count);
        md_newer_kernel_count = newer_count;
    }
    char line[2048];
    int rc = build_device_line(keys, line);
    if (rc == ENAMETOOLONG) set_reply_text("md DEVICE line too long");
    if (rc != 0) return rc;
    char config[2048 + 64];
    // The host name recorded in an array is ignored, so arrays made on another machine are treated
    // like local ones, and automatic assembly is allowed for all metadata formats.
    std::snprintf(config, sizeof config, "%sHOMEHOST <ignore>\nAUTO +all\n", line);
    rc = make_dirs(kRunDir);
    if (rc == 0) rc = write_text_file(kMdadmConf, config);
    if (rc != 0) {
        set_reply_text("writing %s failed: %s", kMdadmConf, std::strerror(rc));
        return rc;
    }
    const char* argv[12];
    int argc = 0;
    argv[argc++] = "mdadm";
    argv[argc++] = "--assemble";
    argv[argc++] = "--scan";
    argv[argc++] = "--config=/run/kestrelvane/mdadm.conf";
    // With degraded=1 arrays start even with members absent. Otherwise --no-degraded is added only
    // for an explicit member list; a general scan keeps mdadm's default.
    if (keys.degraded == 1) {
        argv[argc++] = "--run";
    } else if (keys.md_members != nullptr) {
        argv[argc++] = "--no-degraded";
    }
    if (keys.force == 1) argv[argc++] = "--force";
    if (keys.md_readonly == 1) argv[argc++] = "--readonly";
    argv[argc] = nullptr;
    char output[4096];
    int status = run_command(argv, nullptr, 0, 0, output, sizeof output);
    assembly_log_step(&log, "mdadm --assemble", status, output);
    // mdadm also exits with an error when there was simply nothing to assemble, which is a normal
    // outcome here.
    if (std::strstr(output, "No arrays found") != nullptr ||
        std::strstr(output, "No devices listed in conf file were found") != nullptr) {
        status = 0;
    } else if (status != 0 && !ro) {
        // A read-write session stops at this failure; a read-only one goes on, so the other layers
        // can still be reached.
        set_reply_text("mdadm --assemble failed: %s", output);
        return status;
    }
    mdadm_status = status;
    if (keys.md_readonly == 1) mark_md_arrays_read_only(log);
    // Holders appear once arrays are assembled, so the count has to wait until now.
    if (newer_count > 0) md_newer_kernel_failed_count = count_unassembled(newer, newer_count);
    return 0;
}

// Follows the contract of run_md_steps: a nonzero return ends the assembly, while a tolerated
// vgchange failure is handed back in lvm_status.
int run_lvm_step(const AssemblyKeys& keys, bool ro, AssemblyLog& log, int& lvm_status) {
    lvm_status = 0;
    if (keys.lvm != 1) return 0;
    char config[4096];
    // Built after the md step, because in read-only mode it lists the volume groups, and some may
    // lie on arrays that have just come up.
    int rc = lvm_config_args(config, ro);
    if (rc != 0) {
        set_reply_text("LVM configuration text could not be built");
        return rc;
    }
    const char* argv[8];
    int argc = 0;
    argv[argc++] = "vgchange";
    argv[argc++] = "-ay";
    if (keys.activation_mode != nullptr) {
        argv[argc++] = "--activationmode";
        argv[argc++] = keys.activation_mode;
    }
    argv[argc++] = "--config";
    argv[argc++] = config;
    argv[argc] = nullptr;
    char output[4096];
    int status = run_command(argv, nullptr, 0, 0, output, sizeof output);
    assembly_log_step(&log, "vgchange -ay", status, output);
    if (status != 0 && !ro) {
        set_reply_text("vgchange -ay failed: %s", output);
        return status;
    }
    lvm_status = status;
    return 0;
}

// Empties the directory of links left by an earlier run, which would make symlink fail and could
// name devices that are gone. Subdirectories stay, as unlinkat without flags does not remove them.
void clear_directory(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return;
    for (;;) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// Counts lines that hold more than white space, including a last one without a newline:
// "tank\n\nbackup" gives 2.
int count_lines(const char* text) {
    int count = 0;
    const char* p = text;
    while (*p != 0) {
        const char* end = std::strchr(p, '\n');
        std::size_t n = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        bool blank = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_space_char(p[i])) blank = false;
        }
        if (!blank) ++count;
        if (end == nullptr) break;
        p = end + 1;
    }
    return count;
}

// Returns the number of pools, and 0 on each failure, so ZFS trouble does not end the assembly.
// Members are gathered as links in one directory, which keeps zpool from searching other devices.
int run_zfs_step(AssemblyLog& log) {
    if (make_dirs(kZfsDevices) != 0) return 0;
    clear_directory(kZfsDevices);
    char root[kDeviceNameSize];
    root_device_name(root);
    char candidates[128][kDeviceNameSize];
    int candidate_count = 0;
    walk_block_devices([&](const char* name) {
        if (skip_device(name, root)) return true;
        const char* kind = device_class(name);
        bool disk_or_part = std::strcmp(kind, "disk") == 0 || std::strcmp(kind, "part") == 0;
        // The image restriction applies to disks and partitions; other device classes, such as
        // assembled arrays, stay candidates.
        if (images_only && disk_or_part && !derives_from_image(name)) return true;
        std::snprintf(candidates[candidate_count++], kDeviceNameSize, "%s", name);
        return candidate_count < 128;
    });
    int links = 0;
    for (int i = 0; i < candidate_count; ++i) {
        char type[128];
        blkid_type(candidates[i], type);
        if (std::strcmp(type, "zfs_member") != 0) continue;
        char link[kPathSize];
        char target[kPathSize];
        if (join_path(link, kZfsDevices, candidates[i]) != 0 || device_path_of(candidates[i], target) != 0) continue;
        if (::symlink(target, link) != 0) continue;
        ++links;
        assembly_log_line(&log, "[zfs] member %s\n", target);
    }
    // Without a ZFS member the kernel module is not even loaded.
    if (links == 0) return 0;
    struct stat st {};
    char output[4096];
    if (::stat("/sys/module/zfs", &st) != 0) {
        // Limits the ZFS cache to 268435456 bytes, 256 MiB. The setting is passed only when the
        // module is loaded here.
        const char* modprobe[] = {"modprobe", "zfs", "zfs_arc_max=268435456", nullptr};
        int rc = run_command(modprobe, nullptr, 0, 0, output, sizeof output);
        assembly_log_step(&log, "modprobe zfs", rc, output);
        if (rc != 0) return 0;
    }
    make_dirs(kZfsRoot);
    // Pools are imported read-only under either policy, without mounting their datasets and
    // without a cache file. -f takes pools last used by another system, and -m those whose log
    // device is absent.
    const char* import[] = {"zpool", "import", "-d", kZfsDevices, "-a", "-N", "-f", "-m", "-o", "readonly=on",
                            "-o", "cachefile=none", "-R", kZfsRoot, nullptr};
    int rc = run_command(import, nullptr, 0, 0, output, sizeof output);
    assembly_log_step(&log, "zpool import", rc, output);
    const char* list[] = {"zpool", "list", "-H", "-o", "name", nullptr};
    // Counts what is imported now, not what the last command did, so pools from an earlier run and
    // from a partly failed import are included.
    if (run_command(list, nullptr, 0, 0, output, sizeof output) != 0) return 0;
    return count_lines(output);
}

bool is_ntfs_type(const char* type) { return strcasecmp(type, "ntfs") == 0 || strcasecmp(type, "ntfs3") == 0; }

// Without a wanted type, or with "auto", any type passes except those that mark a container or
// swap. Otherwise names are compared without regard to case, and "ntfs" and "ntfs3" count as the
// same, since a volume and a driver may use either.
bool type_matches(const char* type, const char* wanted) {
    if (wanted == nullptr || wanted[0] == 0 || std::strcmp(wanted, "auto") == 0) {
        const char* not_volumes[] = {"linux_raid_member", "LVM2_member",     "crypto_LUKS",     "swap",
                                     "BitLocker",         "zfs_member",      "isw_raid_member", "ddf_raid_member"};
        for (const char* other : not_volumes) {
            if (std::strcmp(type, other) == 0) return false;
        }
        return true;
    }
    if (is_ntfs_type(type) && is_ntfs_type(wanted)) return true;
    return strcasecmp(type, wanted) == 0;
}

// Takes the first mapper device for which blkid knows a type, in directory order, and otherwise
// the first block device seen. On an error out is left unchanged.
int first_mapper_device(char (&out)[kPathSize]) {
    errno = 0;
    DIR* dir = ::opendir("/dev/mapper");
    if (dir == nullptr) return errno != 0 ? errno : ENOENT;
    char first[kPathSize] = "";
    bool too_long = false;
    int rc = ENOENT;
    for (;;) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        // Overlays and LVM's inner volumes hold raw pieces of a larger device, so they are no
        // candidates for export.
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strcmp(name, "control") == 0 ||
            std::strncmp(name, "qvcow_", 6) == 0 || is_lvm_internal_name(name)) {
            continue;
        }
        char path[kPathSize];
        if (join_path(path, "/dev/mapper", name) != 0) {
            too_long = true;
            continue;
        }
        struct stat st {};
        if (::stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        if (first[0] == 0) std::memcpy(first, path, sizeof first);
        char type[128];
        if (blkid_value(path, "TYPE", type, sizeof type) == 0) {
            std::memcpy(out, path, sizeof out);
            rc = 0;
            break;
        }
    }
    ::closedir(dir);
    if (rc == 0) return 0;
    // A name that was too long takes precedence over the untyped fallback below.
    if (too_long) return ENAMETOOLONG;
    if (first[0] == 0) return ENOENT;
    std::memcpy(out, first, sizeof out);
    return 0;
}

// Prefers a partition of the wanted type, then another device of that type, then the first block
// device seen, whatever it holds. With "ext4" wanted, sda1 as vfat and sda2 as ext4, the answer is
// sda2.
int find_fs_device(const char* wanted, char (&out)[kPathSize]) {
    char root[kDeviceNameSize];
    root_device_name(root);
    char first_seen[kPathSize] = "";
    char first_match[kPathSize] = "";
    char partition_match[kPathSize] = "";
    bool too_long = false;
    int rc = walk_block_devices([&](const char* name) {
        if (skip_probe_device(name, root)) return true;
        char path[kPathSize];
        if (device_path_of(name, path) != 0) {
            too_long = true;
            return true;
        }
        struct stat st {};
        if (::stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return true;
        if (first_seen[0] == 0) std::memcpy(first_seen, path, sizeof first_seen);
        char type[128];
        if (blkid_value(path, "TYPE", type, sizeof type) != 0 || !type_matches(type, wanted)) return true;
        if (is_partition(name)) {
            std::memcpy(partition_match, path, sizeof partition_match);
            // A matching partition is the best result possible, so the walk ends here; a matching
            // whole device is noted and the search goes on.
            return false;
        }
        if (first_match[0] == 0) std::memcpy(first_match, path, sizeof first_match);
        return true;
    });
    if (rc != 0) return rc;
    const char* chosen = partition_match[0] != 0 ? partition_match : first_match[0] != 0 ? first_match : first_seen;
    if (chosen[0] == 0) return too_long ? ENAMETOOLONG : ENOENT;
    std::snprintf(out, sizeof out, "%s", chosen);
    return 0;
}

// Shared body of the two storage operations. Prepare sets the policy first, because
// assemble_storage reads it at once, and afterwards looks for the export device.
int run_assembly_request(RequestContext& request, GuestReply& reply, bool prepare) {
    if (prepare) {
        int rc = set_access_policy(form_value(request, "policy"));
        if (rc != 0) return rc;
    }
    AssemblyLog log;
    int rc = assemble_storage(request, log);
    if (rc != 0) return rc;
    if (prepare) {
        char device[kPathSize];
        char fstype[64];
        {
            // Device and type are copied under the lock, and the lock is released before
            // resolve_export_device, which may probe many devices.
            std::lock_guard guard(status_text_lock);
            std::memcpy(device, agent_status.legacy.device, sizeof device);
            std::memcpy(fstype, agent_status.legacy.fstype, sizeof fstype);
        }
        char resolved[kPathSize];
        // Finding no device is no error: the stored device stays as it was and the assembly still
        // counts as done.
        if (resolve_export_device(device, fstype, resolved) == 0) {
            {
                std::lock_guard guard(status_text_lock);
                std::memcpy(agent_status.legacy.device, resolved, sizeof resolved);
            }
            set_reply_text("storage prepared (%s); resolved export device %s",
                           policy_read_only() ? "readonly" : "readwrite", resolved);
        }
    }
    return assembly_reply_fields(reply, prepare ? "storage prepared" : "storage assembled", log);
}

}  // namespace

// Returns the byte offset of a version 1 superblock that has a nonzero byte between 224 and 255,
// or -1. So -1 does not mean that the device is no RAID member.
long long find_md_superblock(int fd) {
    unsigned long long size = 0;
    // The lower limit also keeps the subtraction below from wrapping: 65536 bytes are 128 sectors,
    // and 128 - 16 is 112.
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0 || size < 65536) return -1;
    // The three places where version 1 metadata may lie: the start, 4 KiB in, and near the end.
    // For 1000005 sectors the last is 999989 rounded down to a multiple of 8, sector 999984.
    long long candidates[] = {0, 4096, static_cast<long long>(((size / 512 - 16) & ~7ULL) * 512)};
    unsigned char sb[4096];
    for (long long offset : candidates) {
        if (::pread(fd, sb, sizeof sb, offset) != static_cast<ssize_t>(sizeof sb)) continue;
        if (le32(sb) != kMdMagic || le32(sb + 4) != 1) continue;
        for (int i = 224; i < 256; ++i) {
            if (sb[i] != 0) return offset;
        }
    }
    return -1;
}

// Recognises the hidden volumes that LVM builds pools, mirrors, caches and snapshots from, by
// their device-mapper names.
bool is_lvm_internal_name(const char* name) {
    const char* parts[] = {"_tmeta", "_tdata", "_rimage_", "_rmeta_", "_mimage_", "_mlog",
                           "_cdata", "_cmeta", "_corig",   "_vorigin", "_pmspare"};
    for (const char* part : parts) {
        if (std::strstr(name, part) != nullptr) return true;
    }
    std::size_t n = std::strlen(name);
    for (const char* suffix : {"-tpool", "-real", "-cow"}) {
        std::size_t s = std::strlen(suffix);
        // Device mapper names double a hyphen that belongs to a volume's own name. So
        // "vg-snap-cow" is internal, while "vg-my--cow" is a volume called "my-cow".
        if (n > s && std::strcmp(name + n - s, suffix) == 0 && name[n - s - 1] != '-') return true;
    }
    return false;
}

// Builds the --config text for LVM commands, with the thin and cache checkers switched off. For
// read-only use it forbids metadata writes and lists the volume groups by name, so that their
// volumes are activated read-only. Returns ENAMETOOLONG when the text does not fit.
int lvm_config_args(char (&buffer)[4096], bool read_only) {
    std::size_t used = 0;
    buffer[0] = 0;
    bool ok = append_text(buffer, used, "global{thin_check_executable=\"\" cache_check_executable=\"\"");
    if (read_only) {
        ok = ok && append_text(buffer, used, " metadata_read_only=1}") &&
             append_text(buffer, used, " activation{read_only_volume_list=[");
        const char* argv[] = {"vgs", "--noheadings", "-o", "vg_name", "--config", kLvmReadOnlyConfig, nullptr};
        char output[4096];
        int names = 0;
        if (run_command(argv, nullptr, 0, 0, output, sizeof output) == 0) {
            char* save = nullptr;
            for (char* line = strtok_r(output, "\n", &save); ok && line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
                trim_leading_space(line);
                trim_trailing_space(line);
                // A quote would end the string it is placed in and spoil the rest of the
                // configuration, so such a line is left out.
                if (line[0] == 0 || std::strchr(line, '"') != nullptr || std::strchr(line, ' ') != nullptr ||
                    !valid_lvm_name(line)) {
                    continue;
                }
                ok = append_text(buffer, used, names > 0 ? ",\"" : "\"") && append_text(buffer, used, line) &&
                     append_text(buffer, used, "\"");
                ++names;
            }
        }
        // Reached when vgs fails or names no usable group. The tag entry keeps the list from being
        // empty.
        if (names == 0) ok = ok && append_text(buffer, used, "\"@kestrelvane-readonly\"");
        ok = ok && append_text(buffer, used, "]}");
    } else {
        ok = ok && append_text(buffer, used, "}");
    }
    // LVM takes the first pattern that matches, so the rejections must come first. With an overlay
    // for sda1 the filter is "r|^/dev/sda1$|" and then "a|.*|", and the physical volume is found
    // once, through its overlay.
    if (ok && (overlay_count > 0 || images_only)) {
        ok = append_text(buffer, used, " devices{global_filter=[");
        for (int i = 0; ok && i < overlay_count; ++i) {
            ok = append_text(buffer, used, "\"r|^/dev/") && append_text(buffer, used, overlay_list[i]) &&
                 append_text(buffer, used, "$|\",");
        }
        // For images the closing pair accepts loop, md and mapper devices and rejects the rest;
        // otherwise whatever was not rejected is accepted.
        ok = ok && append_text(buffer, used, images_only ? "\"a|^/dev/(loop|md|dm-|mapper/)|\",\"r|.*|\"]}" : "\"a|.*|\"]}");
    }
    return ok ? 0 : ENAMETOOLONG;
}

// Runs the steps in their fixed order. An early error return leaves agent_status.prepared as it
// was and skips the last read-only pass.
int assemble_storage(const RequestContext& request, AssemblyLog& log) {
    bool ro = policy_read_only();
    AssemblyKeys keys = read_keys(request, ro);
    choose_overlay_location(keys, log);
    if (ro) {
        // Comes before the other scans, so that partitions found inside devices can take part in
        // them.
        scan_nested_partitions(&log);
        set_read_only_with_holders(true, false, &log);
        // A hosted agent shares the machine's kernel: its module settings are not the agent's to change.
        if (hosted_mode || write_text_file("/sys/module/md_mod/parameters/start_ro", "1") != 0) {
            // With start_ro set, md puts off its own writes until an array is first written to.
            // Its absence is just logged, since mdadm gets --readonly under this policy too.
            assembly_log_line(&log, "[md start_ro] unavailable\n");
        }
        if (keys.overlay == 1) {
            overlay_raid_members(&log, images_only);
            assembly_log_line(&log, "[overlay] %d copy-on-write overlays active\n", overlay_count);
        }
    } else if (keys.overlay == 1) {
        assembly_log_line(&log, "[overlay] ignored: overlays are only used for read-only sessions\n");
    }
    // Reset even when md=0, or the reply would repeat the counts of an earlier request.
    md_newer_kernel_count = 0;
    md_newer_kernel_failed_count = 0;
    int mdadm_status = 0;
    if (keys.md == 0) {
        assembly_log_line(&log, "[md] not assembled (md=0)\n");
    } else {
        int rc = run_md_steps(keys, ro, log, mdadm_status);
        if (rc != 0) return rc;
    }
    // Placed after the md step, so that btrfs file systems on new arrays are registered; a failure
    // is merely logged.
    const char* scan[] = {"btrfs", "device", "scan", nullptr};
    char output[4096];
    int rc = run_command(scan, nullptr, 0, 0, output, sizeof output);
    assembly_log_step(&log, "btrfs device scan", rc, output);
    int lvm_status = 0;
    rc = run_lvm_step(keys, ro, log, lvm_status);
    if (rc != 0) return rc;
    int pools = keys.zfs == 1 ? run_zfs_step(log) : 0;
    // The arrays and volumes brought up by the steps above did not exist at the first read-only
    // pass.
    if (ro) set_read_only_with_holders(false, true, &log);
    {
        std::lock_guard guard(status_text_lock);
        agent_status.prepared = 1;
    }
    set_reply_text("storage assembled (%s): mdadm=%d lvm=%d overlays=%d zfs_pools=%d%s", ro ? "readonly" : "readwrite",
                   mdadm_status, lvm_status, overlay_count, pools,
                   md_newer_kernel_failed_count > 0 ? "; md members written by Linux 6.19 or later could not be assembled"
                                                    : "");
    return 0;
}

// Turns the finished run into a reply. ok links the appends, so after one fails the later ones are
// skipped, and take_reply_body receives the outcome.
int assembly_reply_fields(GuestReply& reply, const char* message, AssemblyLog& log) {
    ReplyBuffer buffer;
    bool first = true;
    // The data pointer may be null in a log; an empty text takes its place.
    const char* text = log.text.data != nullptr ? log.text.data : "";
    std::size_t length = log.text.length;
    bool ok =
        append_pair(buffer, first, reply_head::message, message) &&
        append_pair(buffer, first, status_set::access_policy, policy_read_only() ? "readonly" : "readwrite") &&
        append_pair(buffer, first, assembly::log, length > kLogReplyLimit ? text + length - kLogReplyLimit : text);
    char share[kPathSize];
    // A log of 5000 bytes loses its first 2000 in the reply, so the full text goes to the host
    // share when one is mounted. Its path is reported once the file has been written.
    if (ok && length > kLogReplyLimit && host_share_mounted(share)) {
        char file[kPathSize];
        if (join_path(file, share, "kestrelvane-assemble.log") == 0 && write_text_file(file, text) == 0) {
            ok = append_pair(buffer, first, assembly::log_file, file);
        }
    }
    if (ok && overlay_count > 0) {
        char problem[96];
        const char* state = probe_overlay_status(problem);
        ok = append_pair(buffer, first, overlays::overlay_status, state) &&
             append_pair(buffer, first, overlays::overlay_problem, problem);
    }
    if (ok && md_newer_kernel_count != 0) {
        ok = append_int_pair(buffer, first, assembly::md_newer_kernel, md_newer_kernel_count) &&
             append_int_pair(buffer, first, assembly::md_newer_kernel_failed, md_newer_kernel_failed_count);
    }
    ok = ok && handle_status(buffer) == 0;
    return take_reply_body(reply, buffer, ok);
}

// Tries the given path, then the mapper devices, then the remaining block devices. The wanted type
// counts only in the last stage, so a mapper device is chosen whatever file system it holds.
int resolve_export_device(const char* path, const char* wanted_type, char (&out)[kPathSize]) {
    out[0] = 0;
    if (path != nullptr && path[0] != 0 && is_readable_block_device(path)) {
        if (std::strlen(path) >= sizeof out) return ENAMETOOLONG;
        std::snprintf(out, sizeof out, "%s", path);
        return 0;
    }
    if (first_mapper_device(out) == 0) return 0;
    return find_fs_device(wanted_type, out);
}

int op_prepare_storage(RequestContext& request, GuestReply& reply) { return run_assembly_request(request, reply, true); }

// Works under the policy already in force and does not resolve an export device.
int op_assemble_storage(RequestContext& request, GuestReply& reply) {
    return run_assembly_request(request, reply, false);
}

// The short form: one mdadm scan without the configuration file written by run_md_steps, so
// neither overlays nor the image restriction shape its device list.
int op_assemble_raid(RequestContext&, GuestReply& reply) {
    const char* plain[] = {"mdadm", "--assemble", "--scan", nullptr};
    const char* read_only[] = {"mdadm", "--assemble", "--scan", "--run", "--readonly", nullptr};
    int rc = run_command_reply(policy_read_only() ? read_only : plain);
    if (rc != 0) return rc;
    return reply_message(reply, "raid assembled");
}

int op_activate_lvm(RequestContext&, GuestReply& reply) {
    bool ro = policy_read_only();
    char config[4096];
    int rc = lvm_config_args(config, ro);
    if (rc != 0) return rc;
    const char* argv[] = {"vgchange", "-ay", "--config", config, nullptr};
    rc = run_command_reply(argv);
    if (rc != 0) return rc;
    // Follows the activation, because the volumes to be set read-only exist only from then on.
    if (ro) set_read_only_with_holders(false, true, nullptr);
    return reply_message(reply, "lvm activated");
}

}  // namespace vellumd
