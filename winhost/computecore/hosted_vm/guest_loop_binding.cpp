#include "winhost/computecore/hosted_vm/guest_loop_binding.hpp"

#include <linux/loop.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "qvwin/compute/vm_folder_hold.hpp"

namespace hosted_vm {

int bind_guest_loop(const std::string& vm_dir, int loop, unsigned long request, int backing,
                    const void* config) {
    if (!qvwin::record_vm_loop_binding_begun(vm_dir, loop, backing)) return -EPERM;
    int rc = -1;
    if (request == LOOP_CONFIGURE) {
        loop_config ours{};
        std::memcpy(&ours, config, sizeof ours);
        ours.fd = static_cast<std::uint32_t>(backing);
        rc = ::ioctl(loop, LOOP_CONFIGURE, &ours);
    } else {
        rc = ::ioctl(loop, LOOP_SET_FD, backing);
    }
    if (rc != 0) {
        const int error = errno;
        qvwin::record_vm_loop_binding_failed(vm_dir, loop);
        return -error;
    }
    qvwin::record_vm_loop_binding(vm_dir, loop);
    return 0;
}

}  // namespace hosted_vm
