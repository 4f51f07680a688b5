#include "winhost/computecore/hosted_vm/guest_capabilities.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>

namespace hosted_vm {

bool drop_unused_capabilities() {
    // CAP_SETFCAP: a file with capabilities in a share would be the host's. CAP_LINUX_IMMUTABLE:
    // the launcher's immutable marks guard the sources by identity. CAP_DAC_READ_SEARCH: opening
    // files by handle (CAP_DAC_OVERRIDE reads what the guest's tools read). CAP_AUDIT_WRITE: the
    // audit log is the host's. CAP_IPC_OWNER: the guest has its own IPC namespace and no use.
    // CAP_NET_BIND_SERVICE: the network is the host's, where a low port is a host service's (the
    // hosted guest exports nothing over NFS).
    constexpr int kUnused[] = {
        CAP_DAC_READ_SEARCH, CAP_AUDIT_WRITE,    CAP_IPC_OWNER,       CAP_NET_BIND_SERVICE,
        CAP_SETFCAP,       CAP_LINUX_IMMUTABLE, CAP_SYS_MODULE,
        CAP_SYS_RAWIO,     CAP_SYS_BOOT,        CAP_SYS_TIME,
        CAP_SYS_PTRACE,    CAP_SYS_PACCT,       CAP_SYS_TTY_CONFIG,
        CAP_SYS_NICE,      CAP_NET_ADMIN,       CAP_NET_RAW,
        CAP_NET_BROADCAST, CAP_MAC_ADMIN,       CAP_MAC_OVERRIDE,
        CAP_AUDIT_CONTROL, CAP_AUDIT_READ,      CAP_SYSLOG,
        CAP_WAKE_ALARM,    CAP_BLOCK_SUSPEND,   CAP_LEASE,
        CAP_BPF,           CAP_PERFMON,         CAP_CHECKPOINT_RESTORE,
        CAP_SYS_CHROOT,    CAP_SETPCAP,
    };
    for (int capability : kUnused)
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
    return true;
}

}  // namespace hosted_vm
