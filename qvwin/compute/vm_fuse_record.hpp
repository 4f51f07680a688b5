// The FUSE connections a hosted VM's processes served, recorded in its folder (H/vm/<id>) as the
// launcher notes them. A VM whose launcher was killed still has processes waiting in the kernel
// on those connections (a guest agent writing through a loop device over a FUSE file of its own
// cannot end until its writes are answered), and every losetup, sync and image open on the
// machine may wait behind them: whoever clears up after the launcher aborts them. Shared by the
// launchers and the engine; it needs nothing but the C library.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace qvwin {

// A connection as the FUSE control file system shows it: the folder named by its number and that
// folder's identity, which the kernel makes anew for each connection (numbers are reused at once).
struct FuseConnectionFolder {
    unsigned number = 0;
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FuseConnectionFolder&) const = default;
};

// The FUSE control file system, held open: the host's mount when there is one, else a mount of
// its own that is attached nowhere (it lives as long as the descriptor). -1 without FUSE.
int open_fuse_control();
// The control folder of connection `number` as it is now, opened (O_PATH) through `control`.
struct OpenConnectionFolder {
    int fd = -1;
    FuseConnectionFolder identity;
};
std::optional<OpenConnectionFolder> open_fuse_connection_folder(int control, unsigned number);
// Aborts the connection whose control folder `folder` is.
void abort_fuse_connection(int folder);

// The processes of the VM whose init is `init` (a pid as the host sees it): init and every
// process below it; none when `init` is not the first process of a PID namespace. Found through
// /proc/<pid>/status alone: reading a process's namespace links waits for as long as it is stuck
// in an exec or exit that closes a file of a FUSE connection nobody serves.
std::set<pid_t> vm_process_ids(pid_t init);

// The numbers of the FUSE connections mounted by the processes `vm`, or, with `inside` false, by
// every other process.
std::set<unsigned> fuse_connections_mounted(const std::set<pid_t>& vm, bool inside);

void record_vm_fuse_connection(const std::string& vm_dir, const FuseConnectionFolder& connection);
// The VM's init, recorded before the guest runs anything, so that the VM's processes can be told
// from others' once its launcher is gone.
void record_vm_init(const std::string& vm_dir, pid_t init);
// The recorded init, 0 when none is.
pid_t recorded_vm_init(const std::string& vm_dir);

// Aborts each recorded connection whose control folder is still the one recorded, and each that
// the VM's remaining processes have mounted (one mounted just before its launcher was killed was
// never recorded), unless a mount outside the VM uses it: the number aborted.
std::size_t abort_recorded_fuse_connections(const std::string& vm_dir);

}  // namespace qvwin
