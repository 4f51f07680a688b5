// The capabilities the hosted guest does without. Its root is the host's root in the host's own
// kernel and network; what it keeps is what its tools use: mounting, device nodes for its disks,
// loop and network block devices, ownership and modes in its shares.
#pragma once

namespace hosted_vm {

// Takes them out of the bounding set, so no program the guest runs has them; false with errno.
bool drop_unused_capabilities();

}  // namespace hosted_vm
