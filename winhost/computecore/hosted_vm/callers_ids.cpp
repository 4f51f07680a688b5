#include "winhost/computecore/hosted_vm/callers_ids.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace hosted_vm {

CallersIds::CallersIds(uid_t uid, gid_t gid) {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    saved_read_ = syscall(SYS_capget, &header_, saved_) == 0;
    uid_ = static_cast<uid_t>(syscall(SYS_geteuid));
    gid_ = static_cast<gid_t>(syscall(SYS_getegid));
    if (!saved_read_ || prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return;
    if (syscall(SYS_setresgid, gid, gid, gid) != 0) return;
    taken_ = syscall(SYS_setresuid, uid, uid, uid) == 0;
}

CallersIds::~CallersIds() {
    if (!saved_read_) return;
    // Its capabilities in effect again (the permitted ones were kept), then its own ids.
    syscall(SYS_capset, &header_, saved_);
    const bool back = syscall(SYS_setresuid, uid_, uid_, uid_) == 0 && syscall(SYS_setresgid, gid_, gid_, gid_) == 0 &&
                      syscall(SYS_capset, &header_, saved_) == 0;
    prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    // A change of ids makes the process not dumpable; the launcher was.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    // A launcher thread left with the guest's ids would act as the guest for ever after.
    if (!back) std::abort();
}

}  // namespace hosted_vm
