// The loop devices that are the VM's now, and which of them the kernel lets the guest open (its
// devices group, vm_cgroups.hpp). A device is the VM's from the binding the launcher made for it
// until the VM lets it go; only then may the kernel free it for anyone else:
// - A node the guest asks for of a free loop device is a placeholder, an empty file of the same
//   name: opening it opens no device, whoever binds the number later. A binding request on it
//   binds that number for the VM (or fails as the kernel says, when another took it meanwhile);
//   then the node becomes the device's and the guest's descriptor the device's.
// - Each binding made for the VM is held open by the launcher, so a binding the guest set to
//   clear itself at its last close is not freed behind the launcher's back. Once no process of
//   the VM holds it, nor a mount, nor another device, it is let go: refused to the guest first,
//   its nodes removed, then closed here, when the kernel frees it. A detach the guest asks for
//   lets go the same way, before the kernel's detach.
// - A free number the guest takes (LOOP_CTL_GET_FREE) is taken here in its place; a device the
//   kernel added for it is named in <vm dir>/added-loops, removed once the VM is over.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qvwin/base/fd.hpp"
#include "winhost/computecore/hosted_vm/vm_cgroups.hpp"

namespace hosted_vm {

class GuestLoopDevices {
  public:
    GuestLoopDevices(std::string vm_dir, const VmCgroups& groups)
        : vm_dir_(std::move(vm_dir)), groups_(groups) {}
    GuestLoopDevices(const GuestLoopDevices&) = delete;
    GuestLoopDevices& operator=(const GuestLoopDevices&) = delete;

    // A node the guest asks for of free loop device `number`, made as a placeholder at `name` in
    // `folder` of its /dev; 0 or -errno (ENOSPC: the VM holds as many placeholders as it may).
    int make_placeholder(int folder, const std::string& name, mode_t mode, unsigned number,
                         uid_t uid, gid_t gid);
    // The number a placeholder file stands for; -1 for any other file.
    int placeholder_number(const struct stat& file);
    // A node the launcher made of a device the VM may use (a bound loop device, a partition of
    // one): the kernel lets the guest open it while the device is the VM's.
    void node_made(dev_t device, int folder, const std::string& name);

    // A binding the launcher just made for the VM of loop device `number`, open as `loop`: held,
    // allowed, and when made through a placeholder (`placeholder` not null), the placeholder's
    // node becomes the device's.
    void bound(unsigned number, int loop, const struct stat* placeholder);
    // The VM lets go of loop device `number`: refused, its nodes removed, no longer held.
    void let_go(unsigned number);
    // Lets go of each binding the guest set to clear itself at its last close that no process,
    // mount or device of the VM (whose first process is `init`) uses any more.
    void let_go_unused(pid_t init);

    // LOOP_CTL_GET_FREE on `control` in the guest's place: the number, or -errno.
    int take_free_number(int control);
    // Lets go of every binding held (the VM's processes are gone).
    void close_all();

  private:
    struct Node {
        qvwin::Fd folder;
        std::string name;
        dev_t device = 0;
    };
    struct Placeholder {
        qvwin::Fd folder;
        std::string name;
        dev_t file_system = 0;
        ino_t inode = 0;
        unsigned number = 0;
    };
    void let_go_locked(unsigned number);

    std::string vm_dir_;
    const VmCgroups& groups_;
    std::mutex mutex_;
    std::map<unsigned, qvwin::Fd> held_;
    std::vector<Placeholder> placeholders_;
    std::multimap<unsigned, Node> nodes_;  // by the loop device they belong to
};

// Removes the loop devices named in <vm dir>/added-loops that are free (the VM is over and its
// bindings were let go); a device another program uses by then stays. The number removed.
std::size_t remove_added_loops(const std::string& vm_dir);

}  // namespace hosted_vm
