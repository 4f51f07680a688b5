// Clears up after a VM launcher that ended without doing so (it was killed): the VM's processes
// wait in the kernel on FUSE connections of its own that nobody serves, with loop devices over
// them, until someone aborts them. So what the launcher left goes as soon as it ends (or its main
// thread does, while a thread of it waits on such a connection), not only at the next engine start.
#pragma once

#include <sys/types.h>

#include <string>
#include <thread>

namespace computecore {

// A VM folder that its launcher no longer holds: the VM's FUSE connections are aborted first, so
// its processes end and its loop devices can go. One whose VM still waits on something is kept
// for the next engine start.
void clear_left_vm_folder(const std::string& vm_dir);

class LauncherWatch {
public:
    LauncherWatch(pid_t launcher, std::string vm_dir);
    LauncherWatch(const LauncherWatch&) = delete;
    LauncherWatch& operator=(const LauncherWatch&) = delete;
    // Stops watching; a launcher that has ended by then is cleared up after first.
    ~LauncherWatch();

private:
    void watch();

    std::string vm_dir_;
    int launcher_ = -1;  // a pidfd: readable once the launcher ended; never reaps it
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace computecore
