/*
 * Answers questions about what is mounted by reading the kernel's text tables afresh on each call,
 * so nothing is cached between calls. One reader walks /proc/mounts and stops at the first line a
 * predicate accepts; the other walks /proc/self/mountinfo to its end and keeps the last line for a
 * mount point. Both decode the mount point before it is compared, so callers pass plain paths. A
 * table that can't be opened gives false in the yes/no queries, while mount_info_of returns the
 * error.
 */
#include "guest/agent/core/mount_table.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/sessions.hpp"

namespace vellumd {

namespace {

// Undoes the octal escapes mountinfo writes for spaces and other specials.
void decode_mount_field(const char* in, std::size_t length, char* out, std::size_t size) {
    std::size_t o = 0;
    // One byte is held back for the terminator, so a field too long for out is cut. size must be
    // at least 1.
    for (std::size_t i = 0; i < length && o + 1 < size; ++i) {
        const char* p = in + i;
        // An escape counts only when its three digits lie inside the field, and a first digit of
        // at most 3 keeps the value within a byte. For \040 that is 0 * 64 + 4 * 8 + 0 = 32, a
        // space.
        if (p[0] == '\\' && i + 3 < length && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            out[o++] = static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            i += 3;
        } else {
            out[o++] = *p;
        }
    }
    out[o] = 0;
}

// True when match holds for the source and the decoded mount point of a line of /proc/mounts.
template <typename Match>
bool any_mount(Match match) {
    FILE* mounts = std::fopen("/proc/mounts", "re");
    if (mounts == nullptr) return false;
    char line[8192];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, mounts) != nullptr) {
        char* target = std::strchr(line, ' ');
        if (target == nullptr) continue;
        *target++ = 0;
        char* end = std::strchr(target, ' ');
        if (end == nullptr) continue;
        char decoded[8192];
        // Only the mount point is decoded; match gets the source as the table writes it.
        decode_mount_field(target, static_cast<std::size_t>(end - target), decoded, sizeof decoded);
        found = match(line, decoded);
    }
    std::fclose(mounts);
    return found;
}

}  // namespace

bool is_mount_point(const char* path) {
    // The comparison is exact text, so a trailing slash or a path through a symbolic link doesn't
    // match.
    return any_mount([path](const char*, const char* target) { return std::strcmp(target, path) == 0; });
}

bool is_device_or_partition(const char* device, const char* candidate) {
    // device_belongs_to takes the partition first and the whole device second, hence the swapped
    // arguments.
    return device[0] != 0 && device_belongs_to(candidate, device);
}

bool device_is_mounted(const char* device) {
    return any_mount([device](const char* source, const char*) { return is_device_or_partition(device, source); });
}

namespace {

// The fields of the last /proc/self/mountinfo line of the mount point: device numbers, then the text
// after " - " (type, source, superblock options). 0, ENOENT when nothing is mounted there, or the system error.
int last_mount_line(const char* mount_point, unsigned& major, unsigned& minor, char (&tail)[8192]) {
    // Cleared so that a failure that sets no errno comes back as EIO, not as a stale value.
    errno = 0;
    FILE* info = std::fopen("/proc/self/mountinfo", "re");
    if (info == nullptr) return errno != 0 ? errno : EIO;
    char line[8192];
    int rc = ENOENT;
    while (std::fgets(line, sizeof line, info) != nullptr) {
        // id parent major:minor root mount-point options... - type source super-options
        char* fields[5] = {};
        char* p = line;
        for (int i = 0; i < 5 && p != nullptr; ++i) {
            fields[i] = p;
            p = std::strchr(p, ' ');
            if (p != nullptr) *p++ = 0;
        }
        // p is null when the line ended within the first five fields. Otherwise it points just
        // past the mount point, where the search for the separator starts.
        if (p == nullptr || fields[4] == nullptr) continue;
        char point[kPathSize];
        decode_mount_field(fields[4], std::strlen(fields[4]), point, sizeof point);
        if (std::strcmp(point, mount_point) != 0) continue;
        char* separator = std::strstr(p, " - ");
        unsigned maj = 0;
        unsigned min = 0;
        if (separator == nullptr || std::sscanf(fields[2], "%u:%u", &maj, &min) != 2) continue;
        // The loop doesn't stop at a match: mounts can be stacked on one point, and a later line
        // replaces what an earlier one gave.
        major = maj;
        minor = min;
        std::snprintf(tail, sizeof tail, "%s", separator + 3);
        rc = 0;
    }
    std::fclose(info);
    return rc;
}

}  // namespace

int mount_info_of(const char* mount_point, unsigned& major, unsigned& minor, char (&type)[64], char (&source)[1024]) {
    char tail[8192];
    unsigned maj = 0;
    unsigned min = 0;
    int rc = last_mount_line(mount_point, maj, min, tail);
    // The caller's outputs are written only after both checks have passed, so they keep their
    // values on an error.
    if (rc != 0) return rc;
    char* type_end = std::strchr(tail, ' ');
    if (type_end == nullptr) return ENOENT;
    char* source_text = type_end + 1;
    // The tail still ends in the newline fgets kept, so either character may end the source. "ext4
    // /dev/sda1 rw" gives type "ext4" and source "/dev/sda1".
    std::size_t source_length = std::strcspn(source_text, " \n");
    major = maj;
    minor = min;
    decode_mount_field(tail, static_cast<std::size_t>(type_end - tail), type, sizeof type);
    decode_mount_field(source_text, source_length, source, sizeof source);
    return 0;
}

bool mounted_read_only(const char* path) {
    struct statvfs fs {};
    // The mount's own flag is tested first, and the table is read only when it is set. statvfs
    // accepts a path anywhere in the mount, but the lookup below needs the mount point itself, so
    // a deeper path gives false.
    if (::statvfs(path, &fs) != 0 || (fs.f_flag & ST_RDONLY) == 0) return false;
    char tail[8192];
    unsigned major = 0;
    unsigned minor = 0;
    if (last_mount_line(path, major, minor, tail) != 0) return false;
    // type source super-options: the superblock's options begin with "ro" or "rw".
    const char* source = std::strchr(tail, ' ');
    const char* options = source != nullptr ? std::strchr(source + 1, ' ') : nullptr;
    if (options == nullptr) return false;
    ++options;
    // The character after "ro" must end the option, so a longer option that merely starts with
    // these letters doesn't count.
    return std::strncmp(options, "ro", 2) == 0 && (options[2] == ',' || options[2] == '\n' || options[2] == 0);
}

}  // namespace vellumd
