/*
 * Mounts a volume read-only while keeping the kernel from writing to its device, and turns failed
 * mounts into a short reason. The mount marks the block device read-only, tries the plain options,
 * then retries with an option that skips journal replay. The kernel log is opened before the first
 * attempt and read after the last, so the collected text covers both. On loop devices that text is
 * filtered by disk name and driver. The classifier works on such text together with the error
 * number.
 */
#include "guest/agent/mounts/mount_attempts.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest/agent/devices/device_access.hpp"
#include "guest/agent/mounts/mount_call.hpp"
#include "guest/agent/mounts/mount_options.hpp"
#include "guest/agent/mounts/ntfs_driver.hpp"

namespace vellumd {

namespace {

// The retry option that mounts the type without replaying its journal or log, or nullptr.
const char* journal_fallback(const char* type) {
    // Names are compared exactly, in lower case. For xfs, nouuid also lets the volume mount while
    // another with the same UUID is mounted, as with a copy of a disk.
    if (std::strcmp(type, "ext4") == 0 || std::strcmp(type, "ext3") == 0 || std::strcmp(type, "ext2") == 0) {
        return "noload";
    }
    if (std::strcmp(type, "xfs") == 0) return "norecovery,nouuid";
    if (std::strcmp(type, "btrfs") == 0) return "rescue=nologreplay";
    if (std::strcmp(type, "f2fs") == 0) return "norecovery";
    return nullptr;
}

// Every option word except the access words, comma-separated.
void kept_options(const char* options, char (&out)[kMountDataSize]) {
    // The caller puts its own "ro" in front, so access words are dropped to keep a later "rw" from
    // overriding it: "rw,noatime,ro" becomes "noatime". Empty words vanish too, since strtok_r
    // merges adjacent commas.
    out[0] = 0;
    char work[kMountDataSize];
    std::snprintf(work, sizeof work, "%s", options != nullptr ? options : "");
    std::size_t used = 0;
    char* save = nullptr;
    for (char* word = strtok_r(work, ",", &save); word != nullptr; word = strtok_r(nullptr, ",", &save)) {
        if (std::strcmp(word, "ro") == 0 || std::strcmp(word, "rw") == 0 || std::strcmp(word, "readwrite") == 0) {
            continue;
        }
        if (!append_option(out, used, word)) break;
    }
}

bool contains_any(const char* text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (std::strstr(text, needle) != nullptr) return true;
    }
    return false;
}

}  // namespace

int open_kernel_messages() {
    int fd = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::lseek(fd, 0, SEEK_END);
    return fd;
}

// Works from the device numbers, so a symlink to the device gives the same answer. For
// /dev/loop3p1 the sysfs link ends in "loop3/loop3p1" and its folder has a "partition" file, so
// the last part is cut and "loop3" remains.
void disk_kernel_name(const char* device, char (&out)[kDiskNameSize]) {
    out[0] = 0;
    struct stat st {};
    if (device == nullptr || ::stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) return;
    char link[96];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    char target[kPathSize];
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return;
    target[n] = 0;
    char* name = std::strrchr(target, '/');
    if (name == nullptr) return;
    char partition[128];
    std::snprintf(partition, sizeof partition, "%s/partition", link);
    if (::access(partition, F_OK) == 0) {
        // A partition's folder lies in its disk's.
        *name = 0;
        name = std::strrchr(target, '/');
        if (name == nullptr) return;
    }
    std::snprintf(out, sizeof out, "%s", name + 1);
}

namespace {

enum class LoopNamed { none, own, other };

// Which loop device ("loop12", "loop12p1") a record names, measured against `disk`.
LoopNamed loop_named(const char* text, std::size_t length, const char* disk) {
    const std::size_t disk_length = std::strlen(disk);
    LoopNamed named = LoopNamed::none;
    for (std::size_t i = 0; i + 4 < length; ++i) {
        if (std::strncmp(text + i, "loop", 4) != 0) continue;
        // Skips "loop" inside a longer word; without a digit after it, the word is not a device
        // name either.
        if (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]))) continue;
        std::size_t end = i + 4;
        while (end < length && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == i + 4) continue;
        // Comparing lengths keeps "loop12" from passing as "loop1". Digits stop at the "p" of
        // "loop1p2", so partitions of the disk still count as its own.
        if (end - i != disk_length || std::strncmp(text + i, disk, disk_length) != 0) return LoopNamed::other;
        named = LoopNamed::own;
    }
    return named;
}

// Whether a record that names no disk starts with the word of `type`'s own driver. Such records
// (hfsplus's "not cleanly unmounted") say why this mount failed; any other record without a disk
// (jbd2's, which ext4 repeats under the disk's name) may be another mount's on a shared kernel.
bool from_own_driver(const char* text, const char* type) {
    // ext2 and ext3 are listed under the ext4 driver's word. A type missing from the table, such
    // as apfs, matches nothing, so its records without a disk name are dropped on loop devices.
    static const struct {
        const char* type;
        const char* word;
    } kWords[] = {
        {"ext2", "EXT4-fs"}, {"ext3", "EXT4-fs"},   {"ext4", "EXT4-fs"},   {"xfs", "XFS"},
        {"btrfs", "BTRFS"},  {"vfat", "FAT-fs"},    {"msdos", "FAT-fs"},   {"exfat", "exFAT-fs"},
        {"hfsplus", "hfsplus:"}, {"hfs", "hfs:"},   {"ntfs3", "ntfs3"},    {"f2fs", "F2FS-fs"},
        {"iso9660", "ISOFS"}, {"udf", "UDF-fs"},    {"squashfs", "SQUASHFS"}, {"erofs", "erofs"},
    };
    if (type == nullptr) return false;
    for (const auto& entry : kWords) {
        if (std::strcmp(type, entry.type) == 0 && strncasecmp(text, entry.word, std::strlen(entry.word)) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void read_kernel_messages(int fd, char (&out)[kKernelMessagesSize], const char* disk, const char* type) {
    out[0] = 0;
    if (fd < 0) return;
    const bool own_loop_only = disk != nullptr && std::strncmp(disk, "loop", 4) == 0;
    std::size_t used = 0;
    // The limit keeps a busy log from holding the caller here. EPIPE means that records were
    // overwritten before being read; the next read continues with the oldest one left, so it is no
    // reason to stop.
    for (int record = 0; record < 256; ++record) {
        char buffer[2048];
        ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        if (n == 0) break;
        // The descriptor is non-blocking, so an error other than EPIPE, normally EAGAIN, means
        // there is nothing more to read.
        if (n < 0) {
            if (errno == EPIPE) continue;
            break;
        }
        buffer[n] = 0;
        // A record is a prefix, a semicolon and the message; lines after the first newline hold
        // key and value pairs and are cut off.
        char* text = std::strchr(buffer, ';');
        if (text == nullptr) continue;
        ++text;
        std::size_t length = std::strcspn(text, "\n");
        if (own_loop_only) {
            LoopNamed named = loop_named(text, length, disk);
            if (named == LoopNamed::other || (named == LoopNamed::none && !from_own_driver(text, type))) continue;
        }
        std::size_t separator = used > 0 ? 1 : 0;
        // A record that does not fit whole ends the collection. With 2000 bytes used, a 46-byte
        // record still fits after its newline and leaves the last byte for the terminator; 47
        // bytes do not.
        if (used + separator + length >= sizeof out) break;
        if (separator != 0) out[used++] = '\n';
        std::memcpy(out + used, text, length);
        used += length;
        out[used] = 0;
    }
    ::close(fd);
}

void append_driver_messages(char (&out)[kKernelMessagesSize], const char* driver) {
    if (driver == nullptr || driver[0] == 0) return;
    std::size_t used = std::strlen(out);
    // Unlike the kernel records, this text is cut to the room left.
    std::snprintf(out + used, sizeof out - used, "%s%s", used > 0 ? "\n" : "", driver);
}

int mount_read_only_with_fallbacks(const char* target, const char* type, const char* device, const char* options,
                                   ReadOnlyMount& result) {
    result.readonly_marked_device[0] = 0;
    result.journal_skipped = 0;
    result.kernel_messages[0] = 0;
    if (std::strncmp(device, "/dev/", 5) == 0) {
        int was_read_only = 0;
        // A read-only mount may still replay a journal, so writes are blocked at the device as
        // well. The name is kept only if the device was writable before, so that undoing the mark
        // never changes a device someone else had set read-only.
        if (set_block_read_only(device, 1, &was_read_only) == 0 && was_read_only == 0) {
            std::snprintf(result.readonly_marked_device, sizeof result.readonly_marked_device, "%s", device);
        }
    }
    char kept[kMountDataSize];
    kept_options(options, kept);
    char disk[kDiskNameSize];
    disk_kernel_name(device, disk);
    int kmsg = open_kernel_messages();
    char attempt[kMountDataSize + 64];
    const char* comma = kept[0] != 0 ? "," : "";
    // With "noatime" kept, xfs is tried with "ro,noatime" and then "ro,norecovery,nouuid,noatime";
    // with nothing kept, the first try is just "ro".
    std::snprintf(attempt, sizeof attempt, "ro%s%s", comma, kept);
    char driver[kKernelMessagesSize];
    int first = mount_with_options(device, target, type, attempt, driver, sizeof driver);
    int last = first;
    const char* fallback = journal_fallback(type);
    // The retry follows any first error, not just a journal one, and journal_skipped is set only
    // when the retry is what succeeded.
    if (fallback != nullptr && first != 0) {
        std::snprintf(attempt, sizeof attempt, "ro,%s%s%s", fallback, comma, kept);
        last = mount_with_options(device, target, type, attempt);
        if (last == 0) result.journal_skipped = 1;
    }
    read_kernel_messages(kmsg, result.kernel_messages, disk, type);
    append_driver_messages(result.kernel_messages, driver);
    if (last == 0) return 0;
    if (result.readonly_marked_device[0] != 0) {
        set_block_read_only(result.readonly_marked_device, 0, nullptr);
        result.readonly_marked_device[0] = 0;
    }
    // The first error describes the volume better than the retry's, which may only reflect the
    // added option.
    return first;
}

// The order of the checks decides: a write block outranks everything, and the text searches run on
// a lower-cased copy, so new search words must be lower case. Null messages count as empty.
const char* classify_mount_failure(const char* type, int error, const char* messages, int ntfs_state,
                                   int device_read_only) {
    char lower[4096];
    std::size_t n = 0;
    for (; messages != nullptr && messages[n] != 0 && n < sizeof lower - 1; ++n) {
        lower[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(messages[n])));
    }
    lower[n] = 0;
    if (device_read_only != 0 || error == EACCES || contains_any(lower, {"write-protect", "write access unavailable"})) {
        return "policy";
    }
    if (std::strcmp(type, "xfs") == 0 || std::strncmp(type, "ext", 3) == 0) {
        if (error == EIO) return "io_error";
        // Damage reported together with a failing disk is not called dirty: EUCLEAN with "I/O
        // error, dev sdb" skips this block and ends as "io_error" below. "error 117" is EUCLEAN as
        // the kernel prints it.
        if (!contains_any(lower, {"i/o error, dev", "buffer i/o error", "medium error"})) {
            if (error == EUCLEAN || error == EBADMSG) return "dirty";
            if (contains_any(lower, {"corrupt", "error 117", "error -117", "crc error", "log mount/recovery failed",
                                     "xfs_repair", "error loading journal", "could not load journal", "jbd2",
                                     "run fsck", "e2fsck"})) {
                return "dirty";
            }
        }
    } else {
        // Checked before EIO, so an hfsplus volume that was not cleanly unmounted is "dirty" even
        // when the mount failed with EIO.
        if (std::strcmp(type, "hfsplus") == 0 && std::strstr(lower, "not cleanly unmounted") != nullptr) return "dirty";
        if (error == EIO) return "io_error";
    }
    if (contains_any(lower, {"i/o error", "read error", "error -5", "bad block", "can't read"})) return "io_error";
    // Words such as "dirty" or "replay" count only for NTFS; other types that get this far are
    // "unsupported" whatever their messages say.
    if (!is_ntfs_mount_type(type)) return "unsupported";
    if (ntfs_state == 2 || contains_any(lower, {"dirty", "replay", "logfile", "log file", "unclean"})) return "dirty";
    return "unsupported";
}

}  // namespace vellumd
