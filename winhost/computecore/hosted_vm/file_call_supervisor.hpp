// The calls of the hosted guest that its seccomp filter cannot judge from their registers, and
// those only the host's root may make: the filter hands them here (a user notification), and the
// launcher, which reads the guest's memory, judges them. The guest runs in a user namespace of its
// own (guest_ids.hpp): its capabilities count for nothing on the host, so what the launcher does
// as the caller it does with the caller's host ids and no capability; what needs the host's power
// it does with its own, after its check:
// - a mode change with set-id bits: done as the caller with the bits taken off, so a restored
//   program keeps its own mode less them.
// - setting an extended attribute: the name lies in memory. trusted.* and security.* are
//   refused (EPERM); any other is set here, as the caller.
// - making a block device node: only right in the guest's /dev, never in a share mounted there,
//   and only of a device the VM may use (vm_block_devices.hpp), which the kernel then lets it open
//   (guest_loop_devices.hpp); of a free loop device, a placeholder; EPERM otherwise. Made with
//   the host's power (no other user namespace makes one), owned by the caller.
// - binding a socket: a Unix socket bound to a path is a file, refused in a share (EPERM); any
//   other bind is done as asked, as the caller.
// - mounting: never a file system that shows the whole machine (fusectl, sysfs, proc ...) nor a
//   type off the guest's list. A file system on one of the VM's block devices, and FUSE, are
//   mounted here (guest_device_mount.hpp), in the caller's mount namespace, root and folder;
//   any other new mount, and a remount that only narrows one mount, the kernel makes as the guest
//   asked, judging it as its user namespace's (the guest's mounts from the start are locked there).
//   A remount of the file system on one of the VM's disks is made here, never without nodev.
// - binding a loop device to a file: done and recorded in the VM folder before the guest goes on
//   (guest_loop_binding.hpp), with the caller's ids, through the device's placeholder or node; the
//   same request on any other file is refused (EPERM). A detach, and the taking of a free number,
//   are done here too, so the VM lets go of a device before the kernel frees it.
// - a new tmpfs needs a size above 0 and within the VM's memory, and a remount of one keeps it so
//   (EINVAL otherwise).
// - a block device's read-only mark, cache drop, partitions and a read-only loop device's direct
//   reads: done on the guest's device if the VM may use it.
// - a call, ioctl request or mount type not on the guest's lists (guest_call_list.hpp): refused
//   (ENOSYS for a call, EPERM for a request or type) and said once on the launcher's error output
//   as "hosted guest: refused system call <name> (<number>)", "... ioctl 0x<request>" or
//   "... mount type <type>"; a test build recording the guest's calls writes it down and lets it
//   through instead (guest_call_record.hpp).
// No judged call is ever let through to run on the guest's own descriptors: the guest could
// make a number name another file in between.
// Paths are resolved in the guest's own root or directories, never in the launcher's: an
// absolute one inside the guest's root, a relative one beneath the directory it starts from (so
// one that climbs above it with ".." is refused).
#pragma once

#include <linux/seccomp.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winhost/computecore/hosted_vm/guest_loop_devices.hpp"

namespace hosted_vm {

class FileCallSupervisor {
  public:
    FileCallSupervisor() = default;
    FileCallSupervisor(const FileCallSupervisor&) = delete;
    FileCallSupervisor& operator=(const FileCallSupervisor&) = delete;
    ~FileCallSupervisor();

    // Serves the filter's listener once it comes over `socket` (which it takes). Its threads are
    // made here, before the launcher makes the VM's PID namespace, after which it can make none.
    // `vm_dir` holds the record of the VM's loop devices; `loops` are the ones that are the VM's
    // now; no tmpfs of the guest's is larger than `tmpfs_limit` bytes.
    void start(int socket, const std::string& vm_dir, GuestLoopDevices& loops, std::uint64_t tmpfs_limit);

  private:
    // Takes the notifications (the one thread that receives, so it never waits in the kernel
    // for one); workers do the calls, so one that waits (on a FUSE mount of the guest) holds
    // no other.
    void receive();
    void work();

    static constexpr int kWorkers = 4;
    int socket_ = -1;
    std::string vm_dir_;
    GuestLoopDevices* loops_ = nullptr;
    std::uint64_t tmpfs_limit_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread receiver_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<seccomp_notif> queue_;
    bool stopping_ = false;
};

}  // namespace hosted_vm
