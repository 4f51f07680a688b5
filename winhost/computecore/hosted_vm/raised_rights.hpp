// The guest's seccomp filter lets through only the system calls and ioctl requests its programs
// are seen to make (guest_call_list.hpp; any other goes to the launcher, which refuses it), and
// among those, what the guest may not do to any file, as a share on the real platform keeps no
// such bits: give it set-user-id or set-group-id (by a mode change or at creation), root's extended
// attributes, or file flags such as immutable; nor make a device node outside its /dev (in a
// share it would be the host's: a node of a host disk in the user's folder) or a character device
// or FIFO at all, nor bind a Unix socket in a share, nor add or remove loop devices; nor reach files through io_uring or openat2,
// whose file modes lie where the filter cannot look (ENOSYS: tools take openat), nor mount a file
// system that shows the whole machine or widen a mount it did not make. Calls whose
// arguments lie in memory go to the launcher (FileCallSupervisor). (File capabilities need
// CAP_SETFCAP, which the guest does not have.) The same filter refuses the calls that reach the
// host through the kernel it shares (host_kernel_calls.hpp).
#pragma once

#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace hosted_vm {

// ioctl requests the launcher makes in the guest's place, on a copy of its descriptor: a loop
// device's binding to a file, so it is recorded as the VM's before the guest goes on (the same
// request on any other file is refused there), its detach and the taking of a free one, which
// decide what is the VM's (guest_loop_devices.hpp), and the block device requests only the host's
// root may make (file_call_supervisor.hpp).
inline constexpr std::uint32_t kIoctlsDoneByLauncher[] = {
    LOOP_SET_FD, LOOP_CONFIGURE, LOOP_CLR_FD, LOOP_CTL_GET_FREE, BLKROSET, BLKFLSBUF, BLKPG, LOOP_SET_DIRECT_IO};

// Applies to this process and all it runs; the listener for the calls the launcher judges, or
// -1 with errno when the filter cannot be applied.
int forbid_raising_rights();

}  // namespace hosted_vm
