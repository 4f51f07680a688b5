// The guest's binding of a loop device to a file (LOOP_SET_FD, LOOP_CONFIGURE), which its filter
// hands to the launcher: the launcher makes it on its own copies of the guest's descriptors and
// records it in the VM folder before the guest learns of it, so no binding of the VM's goes
// unrecorded however the launcher ends (its look at the VM's /dev runs only now and then). A
// binding counts as the VM's only once made: a failed one is recorded as failed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace hosted_vm {

// `loop` and `backing` are the launcher's copies of the guest's descriptors; `config` is the
// guest's LOOP_CONFIGURE argument (with the guest's descriptor number in it), null for
// LOOP_SET_FD. 0 or -errno; -EPERM when `loop` is no loop device (the request is never made on
// the guest's own descriptor, which it may have swapped for another meanwhile). The binding is
// made with the caller's host ids `uid` and `gid` (callers_ids.hpp).
int bind_guest_loop(const std::string& vm_dir, int loop, unsigned long request, int backing,
                    const void* config, uid_t uid, gid_t gid);

}  // namespace hosted_vm
