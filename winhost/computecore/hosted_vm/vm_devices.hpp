// The VM's /dev: a tmpfs of its own, mounted on the host at <vm dir>/dev so the host can see
// what the VM holds. It starts with the basic character devices, /dev/fuse and
// /dev/loop-control; the block devices the VM may use are the ones with a node there
// (its allow-list). A loop device the guest attaches gets its node there from the guest.
#pragma once

#include <expected>
#include <string>

namespace hosted_vm {

std::expected<void, std::string> make_vm_devices(const std::string& dev_dir);
// Lets go of the loop devices the VM had (see qvwin/compute/vm_folder_hold.hpp) and unmounts
// <vm dir>/dev.
void release_vm_devices(const std::string& vm_dir);

}  // namespace hosted_vm
