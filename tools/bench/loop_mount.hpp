// A bench's own image mounted writable through a loop device. A free loop device can keep a
// read-only mark from its last user, and `mount -o loop` takes the first free one: the file
// system would mount read-only and every write fail. The first free writable device is bound
// instead and let go at once, so it clears itself at the unmount.
#pragma once

#include <string>

namespace bench {

// A shell command (a subshell: it composes with && and ||) that succeeds once `image` is mounted
// on `folder`.
inline std::string writable_loop_mount_command(const std::string& image, const std::string& folder) {
    return "(for d in /sys/block/loop*; do dev=/dev/${d##*/}; "
           "[ \"$(cat $d/size)\" = 0 ] && [ \"$(cat $d/ro)\" = 0 ] && losetup $dev '" +
           image + "' 2>/dev/null || continue; mount $dev '" + folder +
           "' && losetup -d $dev && exit 0; losetup -d $dev; exit 1; done; exit 1)";
}

}  // namespace bench
