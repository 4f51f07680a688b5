// The FUSE connections of a VM's file systems. A VM that is killed while its own processes
// serve FUSE files that others of it (or a loop device over them) still use can leave tasks
// waiting in the kernel for answers that never come; its connections are aborted first, so
// every waiting request fails at once and the VM ends within its stop time-out.
#pragma once

#include <vector>

namespace hosted_vm {

// The connection numbers of the FUSE mounts that the processes of the VM (the PID namespace
// this launcher made for its children) see.
std::vector<unsigned> fuse_connections_of_vm();
// Aborts them through the FUSE control file system (mounted for the purpose in a private
// mount namespace when the host has none).
void abort_fuse_connections(const std::vector<unsigned>& connections);

}  // namespace hosted_vm
