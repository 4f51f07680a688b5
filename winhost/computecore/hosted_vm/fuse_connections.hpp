// The FUSE connections of a VM's file systems. A VM that is killed while its own processes
// serve FUSE files that others of it (or a loop device over them) still use can leave tasks
// waiting in the kernel for answers that never come; its connections are aborted first, so
// every waiting request fails at once and the VM ends within its stop time-out.
#pragma once

#include <sys/types.h>

#include <compare>
#include <map>
#include <set>
#include <string>

namespace hosted_vm {

// A connection as the FUSE control file system shows it: the folder named by its number (the
// anonymous device number of its super block) and that folder's identity. Numbers are reused
// by the next mount anywhere on the machine as soon as a connection ends; the kernel makes the
// folder anew for each connection, so the identity tells a new connection from the one noted.
struct FuseConnection {
    unsigned number = 0;
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FuseConnection&) const = default;
};

class VmFuseConnections {
public:
    // `dev_dir` is the VM's /dev on the host. The control file system is opened here and held:
    // the host's mount when there is one, else a mount of its own that is attached nowhere.
    explicit VmFuseConnections(std::string dev_dir);
    VmFuseConnections(const VmFuseConnections&) = delete;
    VmFuseConnections& operator=(const VmFuseConnections&) = delete;
    ~VmFuseConnections();

    // Adds the connections of the FUSE mounts that the VM's processes (the PID namespace this
    // launcher made for its children) see now. Noted while the VM runs: a FUSE server of the VM
    // that ended unmounts its file system, while a loop device over one of its files still
    // waits on its connection. The connections behind the loop devices of the VM's /dev are
    // noted too: the guest unmounts such a file lazily when its server loses its disk, which
    // hides it from every mount table while the loop device still writes to it.
    void note();
    // Aborts the VM's connections, those noted before and those seen now, each through its own
    // control folder: one that ended meanwhile is skipped (its number may be another's by now),
    // and so is one that a mount outside the VM uses.
    void abort();

private:
    std::map<unsigned, FuseConnection> control_folders() const;

    std::string dev_dir_;
    int control_ = -1;
    std::set<FuseConnection> noted_;
};

}  // namespace hosted_vm
