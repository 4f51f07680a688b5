// The FUSE connections of a VM's file systems. A VM that is killed while its own processes
// serve FUSE files that others of it (or a loop device over them) still use can leave tasks
// waiting in the kernel for answers that never come; its connections are aborted first, so
// every waiting request fails at once and the VM ends within its stop time-out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "qvwin/compute/vm_fuse_record.hpp"

namespace hosted_vm {

// A connection as the FUSE control file system shows it: the folder named by its number (the
// anonymous device number of its super block) and that folder's identity. Numbers are reused
// by the next mount anywhere on the machine as soon as a connection ends; the kernel makes the
// folder anew for each connection, so the identity tells a new connection from the one noted.
using FuseConnection = qvwin::FuseConnectionFolder;

class VmFuseConnections {
public:
    // `dev_dir` is the VM's /dev on the host, `init` the VM's first process (its processes are
    // init and those below it). The control file system is opened here and held: the host's
    // mount when there is one, else a mount of its own that is attached nowhere. With `vm_dir`,
    // each connection noted is recorded there too, so that it can be aborted after a launcher
    // that was killed.
    VmFuseConnections(std::string dev_dir, pid_t init, std::string vm_dir = {});
    VmFuseConnections(const VmFuseConnections&) = delete;
    VmFuseConnections& operator=(const VmFuseConnections&) = delete;
    ~VmFuseConnections();

    // Adds the connections of the FUSE mounts that the VM's processes see now. Noted while the
    // VM runs: a FUSE server of the VM that ended unmounts its file system, while a loop device
    // over one of its files still waits on its connection. The connections behind the loop devices of the VM's /dev are
    // noted too: the guest unmounts such a file lazily when its server loses its disk, which
    // hides it from every mount table while the loop device still writes to it.
    void note();
    // Aborts the VM's connections, those noted before and those seen now, each through its own
    // control folder: one that ended meanwhile is skipped (its number may be another's by now),
    // and so is one that a mount outside the VM uses.
    void abort();
    // The same without looking at the loop devices, which may wait (see note): what was noted
    // and what the VM's mount tables show. Safe beside a note() on another thread.
    void abort_without_waiting();

private:
    std::map<unsigned, FuseConnection> control_folders() const;

    std::set<unsigned> loop_backing_connections();
    // Called with lock_ held.
    void add_noted(const std::set<unsigned>& numbers, const std::map<unsigned, FuseConnection>& before,
                   const std::map<unsigned, FuseConnection>& after);

    std::string dev_dir_;
    std::string vm_dir_;
    pid_t init_ = 0;
    int control_ = -1;
    std::mutex lock_;  // noted_ and loop_backings_: looked at on two threads
    std::set<FuseConnection> noted_;
    // The connection each binding ("loopN", its sequence number) writes to, or none: asked once
    // per binding, while its file's server still answers (the question reads the file's
    // attributes, which would wait on a server that died).
    std::map<std::pair<std::string, std::uint64_t>, std::optional<unsigned>> loop_backings_;
};

}  // namespace hosted_vm
