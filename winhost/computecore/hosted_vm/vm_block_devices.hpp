// Which block devices a hosted VM may have a node of. The guest shares the host's kernel, so a
// node of a host disk would be the host's disk: it gets nodes only of what it uses itself.
// - a loop device that is free (the guest is about to bind it), or bound with a binding recorded
//   as the VM's (qvwin/compute/vm_folder_hold.hpp); never one another VM or the host bound.
// - a network block device that is free, or served by a process of the VM.
// - a partition of a device it may use, and an md or device-mapper device built only on such
//   (or an md number with no array yet, whose node mdadm makes before the array).
// Any other (the host's disks, RAM disks, md or device-mapper devices on them) is refused.
#pragma once

#include <sys/types.h>

#include <string>

namespace hosted_vm {

bool vm_may_use_device(dev_t device, const std::string& vm_dir);

}  // namespace hosted_vm
