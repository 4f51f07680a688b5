/*
 * Builds a mount step by step through a file system context instead of mount(2): fsopen makes the
 * context, fsconfig hands it subtype, source, flags and options, the create command makes the
 * superblock, and fsmount turns that into a mount attached to no folder. The mount(2) flag word is
 * split over two tables, one for the superblock and one for the mount. The first step that fails
 * ends the work with its -errno.
 */
#include "winhost/computecore/hosted_vm/guest_device_mount.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <utility>

namespace hosted_vm {
namespace {

using qvwin::Fd;

// The file system's own flags among mount(2)'s, as the new mount calls name them.
constexpr std::pair<unsigned long, const char*> kSuperblockFlags[] = {
    {MS_RDONLY, "ro"}, {MS_SYNCHRONOUS, "sync"}, {MS_DIRSYNC, "dirsync"}, {MS_LAZYTIME, "lazytime"},
    {MS_SILENT, "silent"},
};
// The mount's own.
constexpr std::pair<unsigned long, unsigned> kMountFlags[] = {
    {MS_RDONLY, MOUNT_ATTR_RDONLY},           {MS_NOSUID, MOUNT_ATTR_NOSUID},
    {MS_NODEV, MOUNT_ATTR_NODEV},             {MS_NOEXEC, MOUNT_ATTR_NOEXEC},
    {MS_NOATIME, MOUNT_ATTR_NOATIME},         {MS_STRICTATIME, MOUNT_ATTR_STRICTATIME},
    {MS_NODIRATIME, MOUNT_ATTR_NODIRATIME},   {MS_NOSYMFOLLOW, MOUNT_ATTR_NOSYMFOLLOW},
};

// Has to run right after the failing call, while errno is still its own; -EIO keeps a failure from
// coming back as 0, which means success.
int mount_failed() { return errno != 0 ? -errno : -EIO; }

bool set_flag(int context, const std::string& key) {
    return syscall(SYS_fsconfig, context, FSCONFIG_SET_FLAG, key.c_str(), nullptr, 0) == 0;
}
bool set_text(int context, const std::string& key, const std::string& value) {
    return syscall(SYS_fsconfig, context, FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) == 0;
}

}  // namespace

int mount_detached_for_guest(const std::string& type, const std::string& source, unsigned long flags,
                             const std::string& data, int user_namespace, Fd& mounted) {
    // "fuse.<subtype>" is FUSE with a subtype option.
    const auto dot = type.find('.');
    // Without a dot, substr(0, npos) is the whole type: "ext4" opens "ext4", while "fuse.abc"
    // opens "fuse" and sets the subtype "abc".
    Fd context(static_cast<int>(syscall(SYS_fsopen, type.substr(0, dot).c_str(), FSOPEN_CLOEXEC)));
    if (context.get() < 0) return mount_failed();
    if (dot != std::string::npos && !set_text(context.get(), "subtype", type.substr(dot + 1))) return mount_failed();
    if (!source.empty() && !set_text(context.get(), "source", source)) return mount_failed();
    // MS_RDONLY stands in both tables, so a read-only request marks the superblock here and the
    // mount below.
    for (const auto& [flag, key] : kSuperblockFlags)
        if ((flags & flag) != 0 && !set_flag(context.get(), key)) return mount_failed();
    std::istringstream words(data);
    for (std::string word; std::getline(words, word, ',');) {
        if (word.empty()) continue;
        // Only the first '=' splits, so "a=b=c" sets a to "b=c"; a word without one is set as a
        // flag.
        const auto equals = word.find('=');
        const bool done = equals == std::string::npos
                              ? set_flag(context.get(), word)
                              : set_text(context.get(), word.substr(0, equals), word.substr(equals + 1));
        if (!done) return mount_failed();
    }
    // The superblock is made from what the context holds by now, so every option has to be set
    // before this.
    if (syscall(SYS_fsconfig, context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) return mount_failed();
    unsigned attributes = 0;
    for (const auto& [flag, attribute] : kMountFlags)
        if ((flags & flag) != 0) attributes |= attribute;
    mounted = Fd(static_cast<int>(syscall(SYS_fsmount, context.get(), FSMOUNT_CLOEXEC, attributes)));
    if (mounted.get() < 0) return mount_failed();
    if (user_namespace >= 0) {
        // Done while the mount is still detached: the kernel refuses to idmap one that has been
        // attached.
        mount_attr idmap{};
        idmap.attr_set = MOUNT_ATTR_IDMAP;
        idmap.userns_fd = static_cast<std::uint64_t>(user_namespace);
        // A file system that cannot be idmapped (EINVAL) is mounted as it is.
        if (mount_setattr(mounted.get(), "", AT_EMPTY_PATH, &idmap, sizeof idmap) != 0 && errno != EINVAL)
            return mount_failed();
    }
    return 0;
}

}  // namespace hosted_vm
