// Operation probeStorage: one record per visible block device and APFS volume, then the LVM and
// ZFS reports and a summary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/agent/core/c_text.hpp"
#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/cow_overlays.hpp"
#include "guest/agent/devices/nested_tables.hpp"
#include "guest/agent/storage/apfs_reader.hpp"
#include "guest/agent/storage/block_probe.hpp"
#include "guest/agent/storage/storage_assembly.hpp"
#include "qvproto/byte_order.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace {

using qvproto::be16;
using qvproto::be32;
namespace overlays = qvproto::overlays;
namespace probe = qvproto::probe;
namespace status_set = qvproto::status_set;

// This is 256 KiB, so report_lvm_zfs takes it from the heap rather than the stack.
constexpr std::size_t kReportOutput = 262144;

// The entry "TAG=" at the start of the text or right after a newline.
const char* find_entry(const char* text, const char* tag) {
    // Matching at line starts and requiring '=' keeps "TYPE" from matching "PTTYPE=" and "LABEL"
    // from matching "LABEL_FATBOOT=". The result points at the tag, so callers skip the tag and
    // the '=' themselves.
    std::size_t n = std::strlen(tag);
    for (const char* p = text; p != nullptr && *p != 0;) {
        if (std::strncmp(p, tag, n) == 0 && p[n] == '=') return p;
        p = std::strchr(p, '\n');
        if (p != nullptr) ++p;
    }
    return nullptr;
}

// As with the other append helpers here, false means that appending failed. Callers chain the
// calls with &&, so the first failure stops the record.
bool attr_pair(ReplyBuffer& line, bool& first, const char* key, const char* name, const char* attribute) {
    char value[4096];
    read_block_attr(name, attribute, value, sizeof value);
    return append_pair(line, first, key, value);
}

// A short read counts as failure, so callers never decode a partly filled buffer.
bool read_exactly(int fd, unsigned char* buffer, std::size_t count, long long offset) {
    return ::pread(fd, buffer, count, offset) == static_cast<ssize_t>(count);
}

// An unreadable device or unknown signature leaves the HFS fields out and still returns true;
// false is kept for a failed append, which ends the whole probe.
bool append_hfs_fields(ReplyBuffer& line, bool& first, const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    unsigned char block[512];
    bool ok = true;
    if (read_exactly(fd, block, sizeof block, 1024)) {
        bool have = true;
        // An HFS volume can wrap an embedded HFS+ one, whose header then has to be found from the
        // wrapper's fields. With first allocation sector 16, embedded start block 10 and
        // allocation blocks of 4096 bytes, the header is at 16 * 512 + 10 * 4096 + 1024 = 50176.
        if (be16(block) == 0x4244 && be16(block + 0x7C) == 0x482B) {
            long long offset = static_cast<long long>(be16(block + 0x1C)) * 512 +
                               static_cast<long long>(be16(block + 0x7E)) * be32(block + 0x14) + 1024;
            have = read_exactly(fd, block, sizeof block, offset);
        }
        std::uint16_t signature = be16(block);
        // The signature is tested again because the buffer may now hold the embedded header.
        // 0x482B is "H+" and 0x4858 is "HX"; the latter is reported as case sensitive.
        if (have && (signature == 0x482B || signature == 0x4858)) {
            ok = append_pair(line, first, probe::hfs_journaled, (be32(block + 4) & 0x2000) != 0 ? "1" : "0") &&
                 append_pair(line, first, probe::hfs_case_sensitive, signature == 0x4858 ? "1" : "0");
        }
    }
    ::close(fd);
    return ok;
}

bool append_decoded_label(ReplyBuffer& line, bool& first, const char* path, const char* export_output) {
    const char* label = find_entry(export_output, "LABEL");
    // The second blkid run is needed only when the export output shows escaped characters, as "M-"
    // or a backslash. Plain labels return here without another process.
    if (label == nullptr || (std::strstr(label, "M-") == nullptr && std::strchr(label, '\\') == nullptr)) return true;
    const char* argv[] = {"blkid", "-p", "-o", "udev", path, nullptr};
    char output[4096];
    if (run_command(argv, nullptr, 0, 0, output, sizeof output) != 0) return true;
    const char* entry = find_entry(output, "ID_FS_LABEL_ENC");
    if (entry == nullptr) return true;
    // find_entry only returns an entry that contains '=', so strchr cannot give null here.
    const char* p = std::strchr(entry, '=') + 1;
    char decoded[256];
    std::size_t n = 0;
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Stopping at 255 leaves room for the terminator, so longer labels are cut.
    while (*p != 0 && *p != '\n' && n < 255) {
        // The tests run left to right and hex rejects a zero byte, so a truncated escape is never
        // read past the end of the text. "My\x20Disk" becomes "My Disk", since 2 * 16 + 0 is 32, a
        // space. An incomplete escape is copied as it stands.
        if (p[0] == '\\' && p[1] == 'x' && hex(p[2]) >= 0 && hex(p[3]) >= 0) {
            decoded[n++] = static_cast<char>(hex(p[2]) * 16 + hex(p[3]));
            p += 4;
        } else {
            decoded[n++] = *p++;
        }
    }
    decoded[n] = 0;
    return append_pair(line, first, probe::id_label_utf8, decoded);
}

// A tool that is missing or fails costs the record only its extra fields; the device is still
// reported.
bool append_tool_run(ReplyBuffer& line, bool& first, const char* prefix, const char* const* argv) {
    char output[4096];
    if (run_command(argv, nullptr, 0, 0, output, sizeof output) != 0) return true;
    return append_tool_fields(line, first, prefix, output);
}

bool append_dm_fields(ReplyBuffer& line, bool& first, const char* name) {
    char dm_name[256];
    read_block_attr(name, "dm/name", dm_name, sizeof dm_name);
    bool ok =
        append_pair(line, first, probe::dm_name, dm_name) && attr_pair(line, first, probe::dm_uuid, name, "dm/uuid");
    if (ok && dm_name[0] != 0) {
        char mapper[kPathSize];
        std::snprintf(mapper, sizeof mapper, "/dev/mapper/%s", dm_name);
        ok = append_pair(line, first, probe::mapper_path, mapper);
    }
    // The prefix is 6 characters long, so "qvcow_sda" is reported as an overlay of "sda".
    if (ok && starts_with(dm_name, "qvcow_")) ok = append_pair(line, first, probe::overlay_of, dm_name + 6);
    if (ok && is_lvm_internal_name(dm_name)) ok = append_pair(line, first, probe::internal, "1");
    if (ok && starts_with(dm_name, "qvresult_")) {
        char slaves[4096];
        list_block_links(name, "slaves", slaves, sizeof slaves);
        // The mapping counts as an encrypted image only when it has exactly one slave and that
        // slave is an attached image. A comma means several slaves, and their joined text is not a
        // device name.
        if (slaves[0] != 0 && std::strchr(slaves, ',') == nullptr && is_attached_image(slaves)) {
            ok = append_pair(line, first, probe::image, "1") &&
                 attr_pair(line, first, probe::backing_file, slaves, "loop/backing_file") &&
                 append_pair(line, first, probe::encrypted_image, "1");
        }
    }
    return ok;
}

// Adds one record per volume, after the container's own record. A container that cannot be walked
// adds nothing and is no error, so one damaged disk does not stop the probe.
bool append_apfs_records(ReplyBuffer& body, const char* name, const char* path) {
    ApfsVolumeInfo* volumes = nullptr;
    int count = 0;
    if (walk_apfs_container(path, volumes, count) != 0) return true;
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        const ApfsVolumeInfo& v = volumes[i];
        ReplyBuffer line;
        bool first = true;
        ok = append_pair(line, first, probe::kind, "apfs_volume") && append_pair(line, first, probe::container, name) &&
             append_pair(line, first, probe::container_path, path) &&
             append_int_pair(line, first, probe::apfs_index, v.index) &&
             append_pair(line, first, probe::apfs_name, v.name) &&
             append_pair(line, first, probe::apfs_role, apfs_role_name(v.role)) &&
             append_int_pair(line, first, probe::apfs_role_value, v.role) &&
             append_int_pair(line, first, probe::apfs_encrypted, v.encrypted) &&
             append_int_pair(line, first, probe::apfs_case_sensitive, v.case_sensitive);
        char number[32];
        std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(v.used));
        ok = ok && append_pair(line, first, probe::apfs_used, number);
        std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(v.snapshots));
        ok = ok && append_pair(line, first, probe::apfs_snapshots, number) &&
             append_pair(line, first, probe::apfs_uuid, v.uuid) && append_record_line(body, line.data, line.length);
    }
    // The loop ends through ok instead of returning, so the list is freed after a failed append
    // too.
    std::free(volumes);
    return ok;
}

// 0, 12 or 36.
int write_block_record(ReplyBuffer& body, const char* name) {
    char path[kPathSize];
    if (device_path_of(name, path) != 0) return ENAMETOOLONG;
    const char* kind = device_class(name);
    ReplyBuffer line;
    bool first = true;
    char number[32];
    // Sectors are counted in 512-byte units whatever the device's own block size: 2048 sectors
    // give 1048576 bytes.
    std::snprintf(number, sizeof number, "%llu", device_sectors(name) * 512);
    bool ok = append_pair(line, first, probe::kind, "block") && append_pair(line, first, probe::class_, kind) &&
              append_pair(line, first, probe::name, name) && append_pair(line, first, probe::path, path) &&
              append_pair(line, first, probe::size, number) && attr_pair(line, first, probe::ro, name, "ro");
    if (ok && std::strcmp(kind, "part") == 0) {
        char parent[kDeviceNameSize];
        parent_device_name(name, parent);
        ok = append_pair(line, first, probe::parent, parent) &&
             attr_pair(line, first, probe::start_sector, name, "start");
    }
    char links[4096];
    list_block_links(name, "slaves", links, sizeof links);
    // The buffer is reused for the holders, so the slaves must be appended before the next listing
    // overwrites it.
    ok = ok && append_pair(line, first, probe::slaves, links);
    list_block_links(name, "holders", links, sizeof links);
    ok = ok && append_pair(line, first, probe::holders, links);
    if (ok && std::strcmp(kind, "disk") == 0) {
        ok = attr_pair(line, first, probe::model, name, "device/model") &&
             attr_pair(line, first, probe::vendor, name, "device/vendor") &&
             attr_pair(line, first, probe::serial, name, "serial");
        if (ok && is_attached_image(name)) {
            ok = append_pair(line, first, probe::image, "1") &&
                 attr_pair(line, first, probe::backing_file, name, "loop/backing_file");
        }
        if (ok && starts_with(name, "loop")) {
            char offset[64];
            read_block_attr(name, "loop/offset", offset, sizeof offset);
            // The offset is compared as a number, so "0" and an empty attribute both leave the
            // field out.
            if (offset[0] != 0 && std::strtoull(offset, nullptr, 10) != 0)
                ok = append_pair(line, first, probe::loop_offset, offset);
        }
    }
    if (ok && std::strcmp(kind, "dm") == 0) ok = append_dm_fields(line, first, name);
    if (ok && std::strcmp(kind, "md") == 0) {
        ok = attr_pair(line, first, probe::array_level, name, "md/level") &&
             attr_pair(line, first, probe::array_raid_disks, name, "md/raid_disks") &&
             attr_pair(line, first, probe::array_degraded, name, "md/degraded") &&
             attr_pair(line, first, probe::array_state, name, "md/array_state") &&
             attr_pair(line, first, probe::array_metadata, name, "md/metadata_version") &&
             attr_pair(line, first, probe::array_sync_action, name, "md/sync_action");
        // This asks about the assembled array through its md device; member devices are examined
        // further down, once blkid has named their type.
        const char* detail[] = {"mdadm", "--detail", "--export", path, nullptr};
        ok = ok && append_tool_run(line, first, "", detail);
    }
    const char* blkid[] = {"blkid", "-p", "-o", "export", path, nullptr};
    char output[4096];
    // The type stays empty when blkid fails or prints no TYPE, and the RAID, HFS+ and APFS steps
    // below are then skipped.
    char type[64] = "";
    if (ok && run_command(blkid, nullptr, 0, 0, output, sizeof output) == 0) {
        ok = append_tool_fields(line, first, probe::blkid_prefix, output);
        if (const char* entry = find_entry(output, "TYPE"); entry != nullptr) {
            // The 5 skips "TYPE=". The value ends at the newline and is cut to fit the 64-byte
            // buffer.
            const char* value = entry + 5;
            std::size_t n = std::strcspn(value, "\n");
            if (n > sizeof type - 1) n = sizeof type - 1;
            std::memcpy(type, value, n);
            type[n] = 0;
        }
        ok = ok && append_decoded_label(line, first, path, output);
    }
    if (ok && std::strcmp(type, "linux_raid_member") == 0) {
        const char* examine[] = {"mdadm", "--examine", "--export", path, nullptr};
        ok = append_tool_run(line, first, "", examine);
    }
    if (ok && std::strcmp(type, "hfsplus") == 0) ok = append_hfs_fields(line, first, path);
    // The block's own line goes into the body before the APFS volumes, so a container comes ahead
    // of the volumes that name it.
    ok = ok && append_record_line(body, line.data != nullptr ? line.data : "", line.length);
    if (ok && std::strcmp(type, "apfs") == 0) ok = append_apfs_records(body, name, path);
    // Probe steps that merely find nothing return true, so a false result here is reported as
    // memory running out.
    return ok ? 0 : ENOMEM;
}

// Turns a tool's table into records, one per line, pairing columns with keys by position. A
// failing tool produces no records but still returns true, so a guest without LVM or ZFS tools
// gets a normal reply.
bool report_lvm_zfs(ReplyBuffer& body, const char* kind, const char* const* argv, char separator,
                    const char* const* keys, int key_count) {
    char* output = static_cast<char*>(std::malloc(kReportOutput));
    if (output == nullptr) return false;
    bool ok = true;
    if (run_command(argv, nullptr, 0, 0, output, kReportOutput) == 0) {
        char* save = nullptr;
        for (char* text = strtok_r(output, "\n", &save); ok && text != nullptr; text = strtok_r(nullptr, "\n", &save)) {
            trim_leading_space(text);
            // Lines without the separator are not table rows, so blank lines and plain messages
            // are dropped.
            if (text[0] == 0 || std::strchr(text, separator) == nullptr) continue;
            ReplyBuffer line;
            bool first = true;
            ok = append_pair(line, first, probe::kind, kind);
            char* piece = text;
            // Columns are split with strchr rather than strtok_r, which would merge neighbouring
            // separators and shift later values. "/dev/sda2||1000" gives a name, an empty group
            // and a size. Missing columns become empty values, and extra ones are ignored.
            for (int i = 0; ok && i < key_count; ++i) {
                char value[4096] = "";
                if (piece != nullptr) {
                    char* end = std::strchr(piece, separator);
                    std::size_t n = end != nullptr ? static_cast<std::size_t>(end - piece) : std::strlen(piece);
                    if (n > sizeof value - 1) n = sizeof value - 1;
                    std::memcpy(value, piece, n);
                    value[n] = 0;
                    trim_leading_space(value);
                    trim_trailing_space(value);
                    piece = end != nullptr ? end + 1 : nullptr;
                }
                ok = append_pair(line, first, keys[i], value);
            }
            ok = ok && append_record_line(body, line.data, line.length);
        }
    }
    std::free(output);
    return ok;
}

// The column list after each -o and its key array must keep the same order and length, and the
// count passed below must match, because nothing else ties a value to its key. Sizes come as plain
// byte numbers through --units b with --nosuffix, or -p for the ZFS tools.
bool write_reports(ReplyBuffer& body) {
    const char* pvs[] = {"pvs", "--noheadings", "--nosuffix", "--units", "b", "--separator", "|", "-o",
                         "pv_name,vg_name,pv_size,pv_uuid,vg_uuid,pv_missing", "--config", kLvmReadOnlyConfig, nullptr};
    const char* pv_keys[] = {probe::pv_name, probe::vg_name, probe::pv_size,
                             probe::pv_uuid, probe::vg_uuid, probe::pv_missing};
    const char* lvs[] = {"lvs", "-a", "--noheadings", "--nosuffix", "--units", "b", "--separator", "|", "-o",
                         "vg_name,lv_name,lv_size,lv_attr,segtype,pool_lv,origin,lv_path,lv_dm_path,lv_uuid,lv_time",
                         "--config", kLvmReadOnlyConfig, nullptr};
    const char* lv_keys[] = {probe::vg_name,    probe::lv_name, probe::lv_size, probe::lv_attr,
                             probe::segtype,    probe::pool_lv, probe::origin,  probe::lv_path,
                             probe::lv_dm_path, probe::lv_uuid, probe::lv_time};
    const char* zpool[] = {"zpool", "list", "-H", "-p", "-o", "name,size,alloc,free,health,readonly,guid", nullptr};
    const char* zpool_keys[] = {probe::pool_name,   probe::pool_size,     probe::pool_alloc, probe::pool_free,
                                probe::pool_health, probe::pool_readonly, probe::pool_guid};
    const char* zfs[] = {"zfs", "list", "-H", "-p", "-t", "filesystem", "-o",
                         "name,used,avail,mountpoint,encryption,keystatus,encryptionroot,canmount", nullptr};
    const char* zfs_keys[] = {
        probe::dataset_name,       probe::dataset_used,      probe::dataset_avail,           probe::dataset_mountpoint,
        probe::dataset_encryption, probe::dataset_keystatus, probe::dataset_encryption_root, probe::dataset_canmount};
    if (!report_lvm_zfs(body, "pv", pvs, '|', pv_keys, 6) || !report_lvm_zfs(body, "lv", lvs, '|', lv_keys, 11)) {
        return false;
    }
    struct stat st {};
    // Without the ZFS kernel module its tools are not started at all, and the LVM records already
    // written stand.
    if (::stat("/sys/module/zfs", &st) != 0) return true;
    return report_lvm_zfs(body, "zpool", zpool, '\t', zpool_keys, 7) && report_lvm_zfs(body, "zfs", zfs, '\t', zfs_keys, 8);
}

}  // namespace

int op_probe_storage(RequestContext&, GuestReply& reply) {
    // This has to come before the walk, so the walk sees the devices as the scan leaves them.
    if (agent_status.access_policy_readonly != 0) scan_nested_partitions(nullptr);
    char root[kDeviceNameSize];
    root_device_name(root);
    ReplyBuffer body;
    int count = 0;
    int failure = 0;
    // Returning true moves on to the next device and false stops the walk. The reason for stopping
    // travels in failure, kept apart from rc, which reports trouble with the walk itself. Skipped
    // devices are not counted.
    int rc = walk_block_devices([&](const char* name) {
        if (skip_device(name, root)) return true;
        failure = write_block_record(body, name);
        if (failure != 0) return false;
        ++count;
        return true;
    });
    if (rc != 0) {
        set_reply_text("opendir /sys/class/block failed: %s", std::strerror(rc));
        return rc;
    }
    if (failure != 0) {
        set_reply_text("probe_storage failed: %s", std::strerror(failure));
        return failure;
    }
    if (!write_reports(body)) return ENOMEM;
    // The summary is built last because it needs the final count, and it is written even when no
    // device was found.
    ReplyBuffer line;
    bool first = true;
    bool ok = append_pair(line, first, probe::kind, "summary") &&
              append_int_pair(line, first, probe::block_count, count) &&
              append_pair(line, first, status_set::access_policy,
                          agent_status.access_policy_readonly != 0 ? "readonly" : "readwrite") &&
              append_pair(line, first, probe::root_device, root);
    // The overlay fields appear only while overlays exist, so a reader must accept a summary
    // without them.
    if (ok && overlay_count > 0) {
        char problem[96];
        const char* state = probe_overlay_status(problem);
        ok = append_pair(line, first, overlays::overlay_status, state) &&
             append_pair(line, first, overlays::overlay_problem, problem);
    }
    ok = ok && append_record_line(body, line.data, line.length);
    set_reply_text("probed %d block devices", count);
    // The last append result is passed along with the body, so a failed summary is not returned as
    // a complete reply.
    return take_reply_body(reply, body, ok);
}

}  // namespace vellumd
