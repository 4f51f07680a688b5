// What QEMU keeps of root: serving the Plan 9 shares as the owner of whatever file the guest asks
// for needs reading, writing and searching past modes and owning every file (the modes the
// guest sets are kept in extended attributes); nothing else. Mounts, devices, modules and the
// rest of the machine are out of its reach, and out of the relay hops' it runs.
#pragma once

namespace qemu_vm {

// Leaves only those in the bounding set and none inheritable, so QEMU, exec'd as root, gets no
// more; false with errno.
bool keep_share_capabilities();

}  // namespace qemu_vm
