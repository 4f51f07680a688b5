/*
 * Decides whether a job may work on a disk and records which session holds it. The owner check
 * runs the other two first: device kind, mounts and exclusive use, then size and serial against
 * what the request expects. After that it compares the device with the drives of the other
 * sessions. The first device that passes becomes the session's drive, and later calls must name
 * that drive or one that belongs with it.
 */
#include "guest/agent/devices/drive_ownership.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/agent/core/mount_table.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/device_access.hpp"

namespace vellumd {

bool is_attached_nbd_name(const char* name) { return is_attached_nbd(name); }

namespace {

// Only the first letter after vd or sd is tested, so /dev/vdb1 passes as well as /dev/vdb, while
// /dev/vda is refused; other names must be an attached nbd device.
bool passed_through_name(const char* device) {
    if (std::strncmp(device, "/dev/vd", 7) == 0 && device[7] >= 'b' && device[7] <= 'z') return true;
    if (std::strncmp(device, "/dev/sd", 7) == 0 && device[7] >= 'a' && device[7] <= 'z') return true;
    return std::strncmp(device, "/dev/", 5) == 0 && is_attached_nbd_name(device + 5);
}

}  // namespace

int require_disk_device(const char* what, const char* device) {
    struct stat st {};
    if (device == nullptr || !passed_through_name(device) || ::stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) {
        set_reply_text("%s requires a passed-through disk device", what);
        return EINVAL;
    }
    if (device_is_mounted(device)) {
        set_reply_text("%s is mounted; unmount the export first", device);
        return EBUSY;
    }
    // Comes last because it can take about five seconds, while the checks above answer at once.
    if (wait_exclusive_open(device, kExclusiveOpenShort) != 0) {
        set_reply_text("%s is still in use; try again in a moment", device);
        return EBUSY;
    }
    return 0;
}

int check_expected_drive(const RequestContext& request, const char* device) {
    const char* expect_size = form_value(request, "expect_size");
    const char* expect_serial = form_value(request, "expect_serial");
    // The serial may be empty but must be sent; the size may be neither absent nor empty.
    if (expect_size == nullptr || *expect_size == 0 || expect_serial == nullptr) {
        set_reply_text("expect_size and expect_serial are required");
        return EINVAL;
    }
    unsigned long long size = 0;
    int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
        ::close(fd);
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long expected = std::strtoull(expect_size, &end, 10);
    // strtoull accepts leading spaces and signs and would turn -1 into a huge number, so the first
    // character must be a digit; errno catches overflow.
    bool numeric = expect_size[0] >= '0' && expect_size[0] <= '9' && *end == 0 && errno == 0;
    if (!numeric || expected != size) {
        log_line("%s: size %llu, expected %s\n", device, size, expect_size);
        set_reply_text("device changed");
        return ESTALE;
    }
    char name[kPathSize];
    base_name(device, name);
    // The size above is that of the device itself, but the serial is read from the whole disk: for
    // /dev/sdb1 that is sdb.
    if (is_partition(name)) {
        char parent[kDeviceNameSize];
        parent_device_name(name, parent);
        if (parent[0] != 0) std::snprintf(name, sizeof name, "%s", parent);
    }
    char serial[256];
    read_block_attr(name, "serial", serial, sizeof serial);
    if (std::strcmp(serial, expect_serial) != 0) {
        log_line("%s: serial \"%s\", expected \"%s\"\n", device, serial, expect_serial);
        set_reply_text("device changed");
        return ESTALE;
    }
    return 0;
}

int check_drive_owner(const char* what, const RequestContext& request, const char* device) {
    DriveSession* session = current_session;
    if (session == nullptr) {
        set_reply_text("%s needs a session", what);
        return EINVAL;
    }
    int rc = require_disk_device(what, device);
    if (rc == 0) rc = check_expected_drive(request, device);
    if (rc != 0) return rc;
    for (const DriveSession& other : session_table) {
        if (&other == session || other.in_use == 0 || other.drive[0] == 0) continue;
        // Asked both ways round, so a disk and its partition conflict whichever of the two the
        // other session holds.
        if (device_belongs_to(device, other.drive) || device_belongs_to(other.drive, device)) {
            set_reply_text("%s belongs to session %s", device, other.id);
            return EBUSY;
        }
    }
    // The claim comes after every check, so a refused request leaves the session without a drive.
    if (session->drive[0] == 0) {
        std::snprintf(session->drive, sizeof session->drive, "%s", device);
        return 0;
    }
    if (!device_belongs_to(device, session->drive) && !device_belongs_to(session->drive, device)) {
        set_reply_text("%s is not this session's drive (%s)", device, session->drive);
        return 1;
    }
    return 0;
}

}  // namespace vellumd
