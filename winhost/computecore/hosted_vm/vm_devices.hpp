// The VM's /dev: a tmpfs of its own, mounted on the host at <vm dir>/dev so the host can see
// what the VM holds. It starts with the basic character devices, /dev/fuse and
// /dev/loop-control; a block device gets a node there when the VM may use it, and the kernel
// lets the guest open it only while it is the VM's (guest_loop_devices.hpp).
#pragma once

#include <expected>
#include <string>

namespace hosted_vm {

std::expected<void, std::string> make_vm_devices(const std::string& dev_dir);
// Lets go of the loop devices the VM had (see qvwin/compute/vm_folder_hold.hpp) and unmounts
// <vm dir>/dev.
void release_vm_devices(const std::string& vm_dir);

}  // namespace hosted_vm
