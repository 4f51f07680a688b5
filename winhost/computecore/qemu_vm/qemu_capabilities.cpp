/*
 * Narrows what QEMU can gain from its exec by dropping all but three capabilities from the
 * bounding set and emptying the inheritable set.
 */
#include "winhost/computecore/qemu_vm/qemu_capabilities.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qemu_vm {
namespace {

bool kept(int capability) {
    return capability == CAP_DAC_OVERRIDE || capability == CAP_DAC_READ_SEARCH ||
           capability == CAP_FOWNER;
}

}  // namespace

bool keep_share_capabilities() {
    // Dropping a capability here leaves the caller's effective set alone, so the loop can pass
    // CAP_SETPCAP, which each drop needs, and still go on.
    for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) {
        if (kept(capability)) continue;
        // A capability newer than this kernel is none of its.
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (auto& word : data) word.inheritable = 0;
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace qemu_vm
