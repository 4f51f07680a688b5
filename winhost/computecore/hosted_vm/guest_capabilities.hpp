// The capabilities the hosted guest does without. Its root is the host's root in the host's own
// kernel and network; what it keeps is what its tools use: CAP_SYS_ADMIN (mounting, loop and
// network block devices), CAP_MKNOD (its disks' nodes), CAP_CHOWN, CAP_FOWNER, CAP_FSETID and
// CAP_DAC_OVERRIDE (owners, modes and every file of the volumes it serves and in its shares),
// CAP_SETUID and CAP_SETGID (its tools' helpers change ids), CAP_KILL (its own processes only:
// it has a PID namespace of its own), CAP_IPC_LOCK (cryptsetup locks its keys in memory) and
// CAP_SYS_RESOURCE (the agent's large pipes for device reads).
#pragma once

namespace hosted_vm {

// Takes them out of the bounding set, so no program the guest runs has them; false with errno.
bool drop_unused_capabilities();

}  // namespace hosted_vm
