/*
 * Finds, names and vets block devices through /sys/class/block and /dev. A device can have two
 * names: the agent's, such as nbd2, and the kernel's, when a loop or virtio disk stands in for
 * that nbd index. sysfs_name_of and agent_name_of translate between them using one table under a
 * lock, and the attribute readers translate for themselves, so their callers pass agent names. The
 * skip checks combine the tables of attached and derived devices with device_allowed, which
 * compares a /dev node with the number in sysfs and may create a missing partition node.
 */
#include "guest/agent/devices/block_devices.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "guest/agent/core/c_text.hpp"
#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/run_dir.hpp"

namespace vellumd {

// In this table and the two below, only the entries under the matching count are looked at.
char attached_nbd[kMaxAttachedNbd][16];
int attached_nbd_count = 0;
AttachedImage attached_images[kMaxAttachedImages];
int attached_image_count = 0;
DerivedDevice derived_devices[kMaxDerivedDevices];
int derived_device_count = 0;

namespace {

// Guards the table below. It is not recursive, and both name translations take it, so neither may
// be called while it is held.
std::mutex stand_in_lock;
// Entry i is the kernel's name of the disk standing in for nbd<i>; an empty entry means that
// nothing does.
char nbd_stand_in_loop[kMaxAttachedNbd][32];

// An empty text is not a number, so a name ending in a bare "p" does not pass as a partition.
bool all_digits(const char* p) {
    if (*p == 0) return false;
    for (; *p != 0; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// The text after `prefix` in name when name is prefix itself or prefix + "p" + digits; nullptr otherwise.
const char* partition_suffix(const char* name, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    // An empty prefix would match every name and is refused.
    if (n == 0 || std::strncmp(name, prefix, n) != 0) return nullptr;
    const char* rest = name + n;
    if (*rest == 0) return rest;
    // For the prefix nbd1, "nbd1p2" gives "p2", while "nbd10" leaves "0" and is no match.
    if (rest[0] == 'p' && all_digits(rest + 1)) return rest;
    return nullptr;
}

bool ends_in_digit(const char* name) {
    std::size_t n = std::strlen(name);
    return n > 0 && name[n - 1] >= '0' && name[n - 1] <= '9';
}

// partition_suffix for a device standing in for nbd<index>: a name ending in a letter (a virtio
// disk) has partitions named with digits alone.
const char* stand_in_suffix(const char* name, const char* base) {
    // loop5 follows the "p" rule, so "loop5p1" gives "p1"; for vdb the name "vdb1" gives "1" and
    // "vdba" gives nullptr.
    if (ends_in_digit(base)) return partition_suffix(name, base);
    std::size_t n = std::strlen(base);
    if (std::strncmp(name, base, n) != 0) return nullptr;
    const char* rest = name + n;
    return *rest == 0 || all_digits(rest) ? rest : nullptr;
}

void copy_name(char (&out)[kDeviceNameSize], const char* a, const char* b) {
    int n = std::snprintf(out, sizeof out, "%s%s", a, b);
    // A name that does not fit is emptied rather than cut, since a cut name could be that of
    // another device.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof out) out[0] = 0;
}

// Reads through read_block_attr and so takes the agent's name, unlike sysfs_dev_number, which
// wants the kernel's.
bool read_sysfs_dev(const char* name, dev_t& out) {
    char text[64];
    if (read_block_attr(name, "dev", text, sizeof text) != 0 || text[0] == 0) return false;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (std::sscanf(text, "%u:%u", &major_number, &minor_number) != 2) return false;
    out = makedev(major_number, minor_number);
    return true;
}

}  // namespace

// Cuts a text that is too long and always terminates it, except for size 0, where nothing is
// written.
void copy_text(char* out, std::size_t size, const char* text) {
    if (size == 0) return;
    std::size_t n = std::strlen(text);
    if (n >= size) n = size - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
}

bool format_text(char* out, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, so a cut text shows as n >= size: 10
    // characters need a size of at least 11.
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// An empty loop_name clears the entry; an index outside the table is ignored.
void set_nbd_stand_in(int index, const char* loop_name) {
    if (index < 0 || index >= kMaxAttachedNbd) return;
    std::lock_guard guard(stand_in_lock);
    std::snprintf(nbd_stand_in_loop[index], sizeof nbd_stand_in_loop[index], "%s", loop_name);
}

void remove_nbd_nodes(int index) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "nbd%d", index);
    std::size_t n = std::strlen(prefix);
    DIR* dir = ::opendir("/dev");
    if (dir == nullptr) return;
    for (;;) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        // For index 1 this takes nbd1 and nbd1p3 but leaves nbd10 and anything else that only
        // starts alike.
        if (std::strncmp(name, prefix, n) != 0 ||
            (name[n] != 0 && !(name[n] == 'p' && all_digits(name + n + 1))))
            continue;
        ::unlinkat(::dirfd(dir), name, 0);
    }
    ::closedir(dir);
}

bool sysfs_dev_number(const char* sysfs_name, dev_t& out) {
    char path[kPathSize];
    std::snprintf(path, sizeof path, "/sys/class/block/%s/dev", sysfs_name);
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    const int got = std::fscanf(file, "%u:%u", &major_number, &minor_number);
    std::fclose(file);
    if (got != 2) return false;
    out = makedev(major_number, minor_number);
    return true;
}

void make_nbd_nodes(int index, const char* sysfs_disk) {
    // The kernel names a disk's partitions <disk>p<k> when its name ends in a digit (loop5p1),
    // else <disk><k> (vdb1).
    const std::size_t n = std::strlen(sysfs_disk);
    if (n == 0) return;
    const bool after_p = sysfs_disk[n - 1] >= '0' && sysfs_disk[n - 1] <= '9';
    DIR* dir = ::opendir("/sys/class/block");
    if (dir == nullptr) return;
    for (;;) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (std::strncmp(name, sysfs_disk, n) != 0) continue;
        const char* partition = name + n;
        if (*partition != 0) {
            // Steps over the "p", so that loop5p1 leaves "1"; loop50 has a "0" there and is
            // another disk.
            if (after_p && *partition++ != 'p') continue;
            if (!all_digits(partition)) continue;
        }
        dev_t dev{};
        if (!sysfs_dev_number(name, dev)) continue;
        char node[kPathSize];
        // For index 3 both loop5p1 and vdb1 become /dev/nbd3p1, and the disk itself /dev/nbd3. The
        // old node is removed first because mknod does not replace one, and it could carry the
        // number of an earlier device.
        std::snprintf(node, sizeof node, "/dev/nbd%d%s%s", index, *partition != 0 ? "p" : "",
                      partition);
        ::unlink(node);
        ::mknod(node, S_IFBLK | 0600, dev);
    }
    ::closedir(dir);
}

void sysfs_name_of(const char* name, char (&out)[kDeviceNameSize]) {
    if (starts_with(name, "nbd")) {
        std::lock_guard guard(stand_in_lock);
        const char* p = name + 3;
        int index = 0;
        int digits = 0;
        // Three digits at most keep the index small; a fourth is left over and makes rest_ok
        // false.
        while (*p >= '0' && *p <= '9' && digits < 3) {
            index = index * 10 + (*p++ - '0');
            ++digits;
        }
        bool rest_ok = *p == 0 || (p[0] == 'p' && all_digits(p + 1));
        // With vdb standing in for index 2, "nbd2p1" becomes vdb1; with loop5 it becomes loop5p1.
        // A leading zero is refused, so "nbd02" is not a second name for nbd2.
        if (digits > 0 && index < kMaxAttachedNbd && rest_ok && nbd_stand_in_loop[index][0] != 0 &&
            !(digits > 1 && name[3] == '0')) {
            // A disk name ending in a letter numbers its partitions without the "p".
            copy_name(out, nbd_stand_in_loop[index], *p != 0 && !ends_in_digit(nbd_stand_in_loop[index]) ? p + 1 : p);
            return;
        }
    }
    copy_name(out, name, "");
}

// The reverse of sysfs_name_of. An empty result means the device is not to be shown under any
// name.
void agent_name_of(const char* sysfs_name, char (&out)[kDeviceNameSize]) {
    std::lock_guard guard(stand_in_lock);
    for (int i = 0; i < kMaxAttachedNbd; ++i) {
        if (nbd_stand_in_loop[i][0] == 0) continue;
        char index[16];
        std::snprintf(index, sizeof index, "nbd%d", i);
        // The kernel driver's own device of an index something stands in for is not shown.
        if (partition_suffix(sysfs_name, index) != nullptr) {
            // Otherwise the driver's own nbd2 and the disk standing in for it would both appear as
            // nbd2.
            out[0] = 0;
            return;
        }
        const char* rest = stand_in_suffix(sysfs_name, nbd_stand_in_loop[i]);
        if (rest == nullptr) continue;
        // Puts back the "p" that a disk name ending in a letter lacks: for index 2, vdb1 has the
        // rest "1" and becomes nbd2p1, while loop5p1 already brings "p1".
        if (*rest != 0 && *rest != 'p') std::snprintf(index, sizeof index, "nbd%dp", i);
        copy_name(out, index, rest);
        return;
    }
    copy_name(out, sysfs_name, "");
}

// Devices are visited in the order of their names, numbers counted as numbers (nbd0p2 before
// nbd0p10): the folder's own order differs between runs, and a disk's partitions are listed in it.
int walk_block_devices(const std::function<bool(const char* name)>& visit) {
    DIR* dir = ::opendir("/sys/class/block");
    if (dir == nullptr) return errno != 0 ? errno : EIO;
    struct DeviceName {
        char text[kDeviceNameSize];
    };
    std::vector<DeviceName> names;
    for (;;) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.' || std::strlen(entry->d_name) >= kDeviceNameSize) continue;
        DeviceName name{};
        agent_name_of(entry->d_name, name.text);
        if (name.text[0] != 0) names.push_back(name);
    }
    ::closedir(dir);
    std::ranges::sort(names, [](const DeviceName& a, const DeviceName& b) { return ::strverscmp(a.text, b.text) < 0; });
    for (const auto& name : names) {
        if (!visit(name.text)) break;
    }
    return 0;
}

// Serves for files and folders alike, since only existence is asked; a path that does not fit
// counts as absent.
bool sysfs_block_entry_exists(const char* name, const char* entry) {
    char sysfs[kDeviceNameSize];
    sysfs_name_of(name, sysfs);
    char path[kPathSize];
    int n = std::snprintf(path, sizeof path, "/sys/class/block/%s/%s", sysfs, entry);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
    struct stat st {};
    return ::stat(path, &st) == 0;
}

// The kernel gives this attribute to partitions only, so its mere existence decides and its value
// is not read.
bool is_partition(const char* name) { return name[0] != 0 && sysfs_block_entry_exists(name, "partition"); }

const char* device_class(const char* name) {
    if (sysfs_block_entry_exists(name, "md")) return "md";
    if (sysfs_block_entry_exists(name, "dm")) return "dm";
    if (sysfs_block_entry_exists(name, "partition")) return "part";
    return "disk";
}

void list_block_links(const char* name, const char* which, char* buffer, std::size_t size) {
    if (size == 0) return;
    buffer[0] = 0;
    char sysfs[kDeviceNameSize];
    sysfs_name_of(name, sysfs);
    char path[kPathSize];
    int n = std::snprintf(path, sizeof path, "/sys/class/block/%s/%s", sysfs, which);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return;
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return;
    std::size_t used = 0;
    for (;;) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        char agent_name[kDeviceNameSize];
        agent_name_of(entry->d_name, agent_name);
        // Counts the comma from the second name on, and ">=" keeps a byte for the terminator. With
        // size 16, "nbd0p1" and ",nbd0p2" use 13; a third name would need 20, so the list ends
        // with whole names.
        std::size_t need = std::strlen(agent_name) + (used > 0 ? 1 : 0);
        if (agent_name[0] == 0 || used + need >= size) break;
        std::snprintf(buffer + used, size - used, "%s%s", used > 0 ? "," : "", agent_name);
        used += need;
    }
    ::closedir(dir);
}

// Meaningful for partitions: for a whole disk the folder above is not a disk, so callers here ask
// is_partition first.
void parent_device_name(const char* name, char (&out)[kDeviceNameSize]) {
    out[0] = 0;
    char sysfs[kDeviceNameSize];
    sysfs_name_of(name, sysfs);
    char link[kPathSize];
    // The entry is a link into the device tree, and realpath follows it before applying "..": for
    // nbd0p1 this ends in the folder of nbd0, whose last name is the parent.
    int n = std::snprintf(link, sizeof link, "/sys/class/block/%s/..", sysfs);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof link) return;
    char resolved[PATH_MAX];
    if (::realpath(link, resolved) == nullptr) return;
    const char* slash = std::strrchr(resolved, '/');
    agent_name_of(slash != nullptr ? slash + 1 : resolved, out);
}

int root_device_source(char (&out)[kPathSize]) {
    out[0] = 0;
    FILE* mounts = std::fopen("/proc/mounts", "re");
    if (mounts == nullptr) return errno != 0 ? errno : EIO;
    char line[8192];
    int rc = ENOENT;
    while (std::fgets(line, sizeof line, mounts) != nullptr) {
        // The line is cut in place at its first two spaces: "/dev/vda1 / ext4 ..." leaves the
        // source "/dev/vda1" and the target "/".
        char* space = std::strchr(line, ' ');
        if (space == nullptr) continue;
        *space = 0;
        char* target = space + 1;
        char* end = std::strchr(target, ' ');
        if (end == nullptr) continue;
        *end = 0;
        if (std::strcmp(target, "/") != 0) continue;
        copy_text(out, sizeof out, line);
        rc = 0;
        break;
    }
    std::fclose(mounts);
    return rc;
}

// Gives the last part of the source, "vda1" for "/dev/vda1"; a source without a slash is taken
// whole. On failure the name stays empty, which the skip checks read as no known root.
void root_device_name(char (&out)[kDeviceNameSize]) {
    out[0] = 0;
    char source[kPathSize];
    if (root_device_source(source) != 0 || source[0] == 0) return;
    const char* slash = std::strrchr(source, '/');
    copy_text(out, sizeof out, slash != nullptr ? slash + 1 : source);
}

// The kernel states this size in units of 512 bytes whatever the device's own block size. 0 also
// stands for a size that could not be read.
unsigned long long device_sectors(const char* name) {
    char text[64];
    if (read_block_attr(name, "size", text, sizeof text) != 0 || text[0] == 0) return 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    return end != text ? value : 0;
}

// The node carries the agent's name, so nothing is translated here; a name that does not fit
// leaves out empty.
int device_path_of(const char* name, char (&out)[kPathSize]) {
    int n = std::snprintf(out, sizeof out, "/dev/%s", name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof out) {
        out[0] = 0;
        return ENAMETOOLONG;
    }
    return 0;
}

int blkid_type(const char* name, char (&out)[128]) {
    out[0] = 0;
    char path[kPathSize];
    if (device_path_of(name, path) != 0) return ENAMETOOLONG;
    // "-p" probes the device itself instead of answering from blkid's cache, which could hold an
    // earlier content.
    const char* argv[] = {"blkid", "-p", "-o", "value", "-s", "TYPE", path, nullptr};
    char output[4096];
    int rc = run_command(argv, nullptr, 0, 0, output, sizeof output);
    trim_leading_space(output);
    trim_trailing_space(output);
    // The output of a failed run may be an error text, so it is not taken as a type; the caller
    // gets the exit code.
    if (rc == 0) copy_text(out, sizeof out, output);
    return rc;
}

int blkid_value(const char* device, const char* tag, char* buffer, std::size_t size) {
    if (size > 0) buffer[0] = 0;
    // Tried in this order: a fixed path that is not executable is passed over, and the bare name
    // is left to the runner's search. A program that fails or prints nothing hands on to the next.
    const char* programs[] = {"/sbin/blkid", "/usr/sbin/blkid", "blkid"};
    for (const char* program : programs) {
        if (program[0] == '/') {
            char path[kPathSize];
            if (::access(tool_path(program, path, sizeof path), X_OK) != 0) continue;
        }
        const char* argv[] = {program, "-o", "value", "-s", tag, device, nullptr};
        char output[4096];
        int rc = run_command(argv, nullptr, 0, 0, output, sizeof output);
        trim_leading_space(output);
        trim_trailing_space(output);
        if (rc != 0 || output[0] == 0) continue;
        // A value as long as the buffer is refused too, since the terminator needs a byte; this
        // also keeps a size of 0 from being written to.
        if (std::strlen(output) >= size) return ENAMETOOLONG;
        std::memcpy(buffer, output, std::strlen(output) + 1);
        return 0;
    }
    return ENOENT;
}

int device_byte_size(const char* device, long long& size) {
    size = 0;
    int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno != 0 ? errno : EIO;
    // stat reports a size of 0 for a block device, so the size is taken from the offset of its
    // end.
    off_t end = ::lseek(fd, 0, SEEK_END);
    int rc = end < 0 ? (errno != 0 ? errno : EIO) : 0;
    ::close(fd);
    if (rc == 0) size = end;
    return rc;
}

bool is_block_device(const char* path) {
    struct stat st {};
    return path != nullptr && *path != 0 && ::stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

unsigned long long device_size(const char* path) {
    long long size = 0;
    // A failure gives 0 as well, so the result does not tell an unreadable device from an empty
    // one.
    return device_byte_size(path, size) == 0 ? static_cast<unsigned long long>(size) : 0;
}

// Opening can succeed on a device that has no data behind it, so a first block is read too. A read
// of 0 bytes, as from a device of size 0, counts as not readable.
bool is_readable_block_device(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char block[512];
    ssize_t n;
    while ((n = ::pread(fd, block, sizeof block, 0)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return n > 0;
}

void extract_quoted_value(const char* line, const char* tag, char* buffer, std::size_t size) {
    if (size == 0) return;
    buffer[0] = 0;
    std::size_t line_length = std::strlen(line);
    std::size_t tag_length = std::strlen(tag);
    // " " + line, so a tag at the very start counts too.
    char* spaced = static_cast<char*>(std::malloc(line_length + 2));
    // Four more than the tag: the space, the "=", the quote and the terminator.
    char* needle = static_cast<char*>(std::malloc(tag_length + 4));
    if (spaced != nullptr && needle != nullptr) {
        spaced[0] = ' ';
        std::memcpy(spaced + 1, line, line_length + 1);
        // The leading space makes the tag match as a whole word, so that TYPE is not found inside
        // PTTYPE.
        needle[0] = ' ';
        std::memcpy(needle + 1, tag, tag_length);
        // The third byte copied is the terminator of the literal, which ends the needle.
        std::memcpy(needle + 1 + tag_length, "=\"", 3);
        const char* found = std::strstr(spaced, needle);
        if (found != nullptr) {
            // Skips the space, the tag, the "=" and the quote. For TYPE="ext4" the value starts at
            // the "e" and is 4 long; a value without a closing quote leaves the buffer empty.
            const char* start = found + tag_length + 3;
            const char* end = std::strchr(start, '"');
            if (end != nullptr) {
                std::size_t n = std::min(static_cast<std::size_t>(end - start), size - 1);
                std::memcpy(buffer, start, n);
                buffer[n] = 0;
            }
        }
    }
    std::free(spaced);
    std::free(needle);
}

bool append_tool_fields(ReplyBuffer& buffer, bool& first, const char* prefix, const char* output) {
    char work[4096];
    // The lines are cut in place, so a copy is used; output beyond 4095 bytes is dropped.
    std::snprintf(work, sizeof work, "%s", output);
    char* line = work;
    while (line != nullptr && *line != 0) {
        char* next = std::strchr(line, '\n');
        if (next != nullptr) *next++ = 0;
        // Only the first "=" divides: with the prefix "fs_", "UUID=a=b" becomes the key fs_uuid
        // with the value "a=b". A line with no "=", or with nothing before it, is passed over.
        char* eq = std::strchr(line, '=');
        if (eq != nullptr && eq != line) {
            *eq = 0;
            char key[64];
            int n = std::snprintf(key, sizeof key, "%s%s", prefix, line);
            // A key that does not fit is left out whole, because a cut one could equal another
            // key.
            if (n >= 0 && static_cast<std::size_t>(n) < sizeof key) {
                for (char* k = key; *k != 0; ++k) *k = static_cast<char>(std::tolower(static_cast<unsigned char>(*k)));
                // Passes a failed append on at once; the pairs added before it stay in the buffer.
                if (!append_pair(buffer, first, key, eq + 1)) return false;
            }
        }
        line = next;
    }
    return true;
}

bool matches_device_entry(const char* name, const char* entry) {
    // An entry stands for its disk and that disk's partitions: nbd1 covers nbd1p2 but not nbd10.
    return entry[0] != 0 && partition_suffix(name, entry) != nullptr;
}

bool is_attached_nbd(const char* name) {
    for (int i = 0; i < attached_nbd_count; ++i) {
        if (matches_device_entry(name, attached_nbd[i])) return true;
    }
    return false;
}

bool is_attached_image(const char* name) {
    for (int i = 0; i < attached_image_count; ++i) {
        if (matches_device_entry(name, attached_images[i].loop)) return true;
    }
    return false;
}

// Gives the position rather than a yes or no, so that derives_from_image can go on to the entry's
// parent.
int derived_device_index(const char* name) {
    for (int i = 0; i < derived_device_count; ++i) {
        if (matches_device_entry(name, derived_devices[i].child)) return i;
    }
    return -1;
}

bool derives_from_image(const char* name) {
    char current[kDeviceNameSize];
    std::snprintf(current, sizeof current, "%s", name);
    // The chain is at most as long as the table; a longer walk means a cycle.
    for (int step = 0; step <= kMaxDerivedDevices; ++step) {
        // If md0 is recorded with the parent loop3p1 and loop3 is an attached image, the first
        // step finds only the entry and moves to loop3p1, and the second matches loop3.
        if (is_attached_image(current)) return true;
        int index = derived_device_index(current);
        if (index < 0) return false;
        std::snprintf(current, sizeof current, "%s", derived_devices[index].parent);
    }
    return false;
}

int ensure_device_node(const char* name) {
    // A device standing in for an nbd name has its nodes from the agent in a VM as well.
    char sysfs_name[kDeviceNameSize];
    sysfs_name_of(name, sysfs_name);
    // Outside hosted mode a device under its own kernel name is not given a node here; the 0 then
    // does not say that one exists.
    if (!hosted_mode && std::strcmp(sysfs_name, name) == 0) return 0;
    char path[kPathSize];
    if (device_path_of(name, path) != 0) return ENAMETOOLONG;
    struct stat st {};
    // lstat counts anything of that name, even a dangling link, and it is left as it is; whether
    // it is the right device is for device_allowed to check.
    if (::lstat(path, &st) == 0) return 0;
    dev_t dev{};
    if (!read_sysfs_dev(name, dev)) return ENOENT;
    // EEXIST means that someone else made the node since the check above, which is just as good.
    if (::mknod(path, S_IFBLK | 0600, dev) != 0 && errno != EEXIST) return errno;
    return 0;
}

// Accepts a name only if its /dev node is a block device with the number sysfs reports, so a node
// left from an earlier device is refused.
bool device_allowed(const char* name) {
    char path[kPathSize];
    if (device_path_of(name, path) != 0) return false;
    dev_t dev{};
    if (!read_sysfs_dev(name, dev)) return false;
    struct stat st {};
    if (::stat(path, &st) == 0) return S_ISBLK(st.st_mode) && st.st_rdev == dev;
    // Only a missing node of a partition is made good; a whole disk without one is refused.
    if (errno != ENOENT || !is_partition(name)) return false;
    char parent[kDeviceNameSize];
    parent_device_name(name, parent);
    // The parent has to pass by itself first. Refusing a parent that is a partition also limits
    // the recursion to one level.
    if (parent[0] == 0 || is_partition(parent) || !device_allowed(parent)) return false;
    // Checks the node again, because ensure_device_node may return 0 without creating one or may
    // find one made by others.
    return ensure_device_node(name) == 0 && ::stat(path, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev;
}

// The checks by name come first; device_allowed is last because it reads sysfs and can create a
// node.
bool skip_probe_device(const char* name, const char* root_name) {
    if (name[0] == 0) return true;
    if (starts_with(name, "nbd") && !is_attached_nbd(name)) return true;
    if (root_name[0] != 0 && std::strcmp(root_name, name) == 0) return true;
    // A loop device counts only if it holds an attached image or is recorded as derived from
    // another device.
    if (starts_with(name, "loop") && !is_attached_image(name) && derived_device_index(name) < 0) return true;
    if (starts_with(name, "ram") || starts_with(name, "fd") || std::strcmp(name, "sr0") == 0 ||
        std::strcmp(name, "vda") == 0) {
        return true;
    }
    return !device_allowed(name);
}

bool skip_device(const char* name, const char* root_name) {
    if (skip_probe_device(name, root_name)) return true;
    if (starts_with(name, "dm-")) {
        char dm_name[256];
        read_block_attr(name, "dm/name", dm_name, sizeof dm_name);
        if (starts_with(dm_name, "qvscan_")) return true;
    }
    if (starts_with(name, "zram") || starts_with(name, "sr")) return true;
    // A partition shares the fate of its disk: vda1 passes the comparison with "vda" above, but
    // its parent vda does not, so it is skipped as well.
    if (is_partition(name)) {
        char parent[kDeviceNameSize];
        parent_device_name(name, parent);
        if (parent[0] != 0 && skip_probe_device(parent, root_name)) return true;
    }
    return false;
}

// Takes the agent's name and reads only the first line, without its newline. An empty attribute
// gives 0 too, which is why callers also test the first character.
int read_block_attr(const char* device, const char* attribute, char* output, std::size_t size) {
    if (size > 0) output[0] = 0;
    char sysfs[kDeviceNameSize];
    sysfs_name_of(device, sysfs);
    char path[kPathSize];
    int written = std::snprintf(path, sizeof path, "/sys/class/block/%s/%s", sysfs, attribute);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof path) return ENAMETOOLONG;
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return errno != 0 ? errno : ENOENT;
    if (size > 0 && std::fgets(output, static_cast<int>(size), file) == nullptr) output[0] = 0;
    std::fclose(file);
    trim_trailing_space(output);
    trim_leading_space(output);
    return 0;
}

}  // namespace vellumd
