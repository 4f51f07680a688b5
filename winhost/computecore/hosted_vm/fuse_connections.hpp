// The FUSE connections of a VM's file systems. A VM that is killed while its own processes
// serve FUSE files that others of it (or a loop device over them) still use can leave tasks
// waiting in the kernel for answers that never come; its connections are aborted first, so
// every waiting request fails at once and the VM ends within its stop time-out.
#pragma once

#include <set>

namespace hosted_vm {

// Adds the connection numbers of the FUSE mounts that the VM's processes (the PID namespace
// this launcher made for its children) see now. Noted while the VM runs: a FUSE server of the
// VM that ended unmounts its file system, while a loop device over one of its files still
// waits on its connection.
void note_fuse_connections_of_vm(std::set<unsigned>& seen);
// Aborts the VM's connections, those seen before and those seen now, through the FUSE control
// file system (mounted for the purpose in a private mount namespace when the host has none); a
// number that a mount outside the VM uses by now is left alone.
void abort_vm_fuse_connections(std::set<unsigned> seen);

}  // namespace hosted_vm
