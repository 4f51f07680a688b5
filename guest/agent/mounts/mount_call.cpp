#include "guest/agent/mounts/mount_call.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "guest/agent/mounts/mount_options.hpp"
#include "guest/agent/mounts/ntfs_driver.hpp"

namespace vellumd {

int mount_with_options(const char* source, const char* target, const char* type, const char* options,
                       char* messages, std::size_t messages_size) {
    if (messages_size > 0) messages[0] = 0;
    if (std::strcmp(type, kNtfsFuseType) == 0) return mount_ntfs_3g(source, target, options, messages, messages_size);
    unsigned long flags = 0;
    char data[kMountDataSize];
    if (parse_mount_options(options, flags, data) != 0) return ENAMETOOLONG;
    // No volume needs device nodes, and one could hold a node of any disk the guest sees.
    flags |= MS_NODEV;
    errno = 0;
    if (::mount(source, target, type, flags, data[0] != 0 ? data : nullptr) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

}  // namespace vellumd
