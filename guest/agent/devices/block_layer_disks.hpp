// A disk the engine serves, attached through the VM's own block layer where the VM has no vsock
// (QEMU): a stream through the relay would carry every byte under emulation, so the launcher has
// QEMU read the block server itself and plug the disk in as a virtio disk with the serial
// "kvdisk<port>" (the relay's "D" and "E" requests, guest/common/host_relay.hpp).
//
// Naming: as for the stand-in (nbd_stand_in.hpp), the virtio disk is /dev/nbd<index> and its
// partitions /dev/nbd<index>p<k> (nodes with its device numbers), and the device registry maps
// its sysfs names to those, so the rest of the agent and the engine see the name they asked for.
#pragma once

#include <atomic>

namespace vellumd {

// True in a VM whose launcher serves disks to its block layer.
bool block_layer_disks_available();

// Plugs in the disk of the host's port as /dev/nbd<index>. 0 or an errno value with reply_text
// set; `running` stays set until the disk is unplugged.
int attach_block_layer_disk(int index, unsigned long long port, unsigned long long size,
                            unsigned block_size, bool read_only, std::atomic<bool>& running);
// Unplugs the disk; nothing when the index is not served so.
void detach_block_layer_disk(int index);

}  // namespace vellumd
