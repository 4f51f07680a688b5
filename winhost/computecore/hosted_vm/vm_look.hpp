// The launcher's looks at the VM's mounts and loop devices, on a thread of their own. Opening a
// loop device waits while its partitions are read, and the FUSE server of the file under it may
// be a guest process that just died: the launcher must stay free to abort that connection, which
// is what ends the wait.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "winhost/computecore/hosted_vm/fuse_connections.hpp"

namespace hosted_vm {

class VmLook {
public:
    // The thread starts here, idle: no thread can be made once the launcher has a PID namespace
    // for its children of its own, so this comes before that.
    explicit VmLook(int interval_ms);
    VmLook(const VmLook&) = delete;
    VmLook& operator=(const VmLook&) = delete;
    ~VmLook();

    // From now on, looks every interval and whenever asked: notes the VM's FUSE connections. (Its
    // loop bindings are recorded as the launcher makes them, never from what its /dev shows: a
    // node the guest kept may name another user's binding.)
    void watch(VmFuseConnections& connections);
    void look_again();
    // Ends the looks. A look that waits is let go by aborting the connections it may wait on,
    // again and again until it returns.
    void stop();

private:
    void run();

    const int interval_ms_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable looked_;
    VmFuseConnections* connections_ = nullptr;
    bool due_ = false;
    bool stopping_ = false;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace hosted_vm
