// The FUSE connections of a VM's file systems. A VM that is killed while its own processes
// serve FUSE files that others of it (or a loop device over them) still use can leave tasks
// waiting in the kernel for answers that never come; its connections are aborted first, so
// every waiting request fails at once and the VM ends within its stop time-out.
#pragma once

#include <set>
#include <string>

namespace hosted_vm {

// Adds the connection numbers of the FUSE mounts that the VM's processes (the PID namespace
// this launcher made for its children) see now. Noted while the VM runs: a FUSE server of the
// VM that ended unmounts its file system, while a loop device over one of its files still
// waits on its connection. The connections behind the loop devices of the VM's /dev
// (`dev_dir`) are noted too: the guest unmounts such a file lazily when its server loses its
// disk, which hides it from every mount table while the loop device still writes to it.
void note_fuse_connections_of_vm(std::set<unsigned>& seen, const std::string& dev_dir);
// Aborts the VM's connections, those seen before and those seen now, through the FUSE control
// file system (mounted for the purpose in a private mount namespace when the host has none); a
// number that a mount outside the VM uses by now is left alone.
void abort_vm_fuse_connections(std::set<unsigned> seen, const std::string& dev_dir);

}  // namespace hosted_vm
