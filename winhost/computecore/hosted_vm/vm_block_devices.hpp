// Which block devices a hosted VM may have a node of. The guest shares the host's kernel, so a
// node of a host disk would be the host's disk: it gets nodes only of what it uses itself.
// - a loop device bound with a binding recorded as the VM's (qvwin/compute/vm_folder_hold.hpp);
//   never a free one (the guest's node of one is a placeholder, guest_loop_devices.hpp), nor one
//   another VM or the host bound.
// - a network block device that is free, or served by a process of the VM.
// - a partition of a device it may use, and an md or device-mapper device built only on such
//   (or an md number with no array yet, whose node mdadm makes before the array).
// Any other (the host's disks, RAM disks, md or device-mapper devices on them) is refused.
#pragma once

#include <sys/types.h>

#include <string>

namespace hosted_vm {

bool vm_may_use_device(dev_t device, const std::string& vm_dir);
// The loop device's number a device is ("loopN"), or is a partition of ("loopNpM"); -1 for any
// other device.
int loop_number(dev_t device);
// The number of a loop device that is free now; -1 for any other device.
int free_loop_number(dev_t device);
// N of a name "loopN" or "loopNpM"; -1 for any other name.
int loop_number_in_name(const std::string& name);

}  // namespace hosted_vm
