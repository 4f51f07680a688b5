/*
 * Binds a loop device between two entries in the VM folder: the beginning is recorded first, then
 * the ioctl runs under the caller's ids, and its outcome is recorded before the result goes back.
 * When the beginning cannot be recorded or the ids cannot be taken, no ioctl is made and the
 * result is -EPERM.
 */
#include "winhost/computecore/hosted_vm/guest_loop_binding.hpp"

#include <linux/loop.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "qvwin/compute/vm_folder_hold.hpp"
#include "winhost/computecore/hosted_vm/callers_ids.hpp"

namespace hosted_vm {

int bind_guest_loop(const std::string& vm_dir, int loop, unsigned long request, int backing,
                    const void* config, uid_t uid, gid_t gid) {
    if (!qvwin::record_vm_loop_binding_begun(vm_dir, loop, backing)) return -EPERM;
    int rc = -1;
    int error = EPERM;
    {
        const CallersIds as_caller(uid, gid);
        if (!as_caller.taken()) {
            rc = -1;
        } else if (request == LOOP_CONFIGURE) {
            loop_config ours{};
            std::memcpy(&ours, config, sizeof ours);
            ours.fd = static_cast<std::uint32_t>(backing);
            rc = ::ioctl(loop, LOOP_CONFIGURE, &ours);
        } else {
            rc = ::ioctl(loop, LOOP_SET_FD, backing);
        }
        // Saved before leaving the scope and recording the failure, either of which may change
        // errno.
        if (rc != 0 && as_caller.taken()) error = errno;
    }
    if (rc != 0) {
        qvwin::record_vm_loop_binding_failed(vm_dir, loop);
        return -error;
    }
    qvwin::record_vm_loop_binding(vm_dir, loop);
    return 0;
}

}  // namespace hosted_vm
