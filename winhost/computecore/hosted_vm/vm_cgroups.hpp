// The VM's own control groups, made below the launcher's own in the kernel's cgroup v1
// hierarchies, so that the kernel, not a list of ours, judges the guest's devices and memory:
// - devices: every device is refused at open, but the basic character devices of the VM's /dev
//   (vm_devices.hpp) and the block devices the launcher allows while they are the VM's
//   (guest_loop_devices.hpp). A node the guest kept of a device that is not the VM's now opens
//   nothing, whatever it names.
// - memory: the VM's document's size bounds all its processes take, tmpfs pages included.
// A kernel without a hierarchy for one of them leaves that bound to the launcher's checks alone
// (missing() says which). Named by the VM's slot of guest ids (guest_ids.hpp), so a group left by
// a killed launcher is made anew by the next VM on that slot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

namespace hosted_vm {

class VmCgroups {
  public:
    VmCgroups() = default;
    VmCgroups(const VmCgroups&) = delete;
    VmCgroups& operator=(const VmCgroups&) = delete;
    // Removes the groups; their processes must be gone by then.
    ~VmCgroups();

    // `memory_bytes` 0: no memory bound.
    std::expected<void, std::string> make(unsigned slot, std::uint64_t memory_bytes);
    // Puts the guest's first process in the groups, before it runs anything of the guest's.
    std::expected<void, std::string> enter(pid_t pid) const;
    // Whether the kernel judges the VM's device opens.
    bool judges_devices() const { return !devices_.empty(); }
    // "devices", "memory", "devices and memory" or "".
    std::string missing() const;

    // A block device the VM may open now (read and write; the device's own read-only mark holds).
    bool allow_block(dev_t device) const;
    // ... and one it may no longer open. Descriptors it opened before keep working.
    bool refuse_block(dev_t device) const;

  private:
    std::string devices_;
    std::string memory_;
};

}  // namespace hosted_vm
