// /dev/nbd<index> where the kernel has no network block device driver (a hosted agent, or a
// guest kernel built without it). The socket the kernel would have been given is served by
// our own client, speaking the same transmission phase; the export becomes one FUSE file at
// /run/kestrelvane/nbd/nbd<index>, and a loop device with partition scanning sits on top.
//
// Naming: /dev/nbd<index> and /dev/nbd<index>p<k> are block nodes carrying the loop device's
// and its partitions' device numbers, and the device registry maps the loop device's sysfs
// names to nbd<index>[p<k>] (block_devices.hpp), so every other part of the agent, and every
// tool it runs on /dev/nbd..., sees the network block device under the name the kernel
// driver would have given it.
//
// Release: a detach (our disconnect) or the host ending the connection detaches the loop
// device and lazily unmounts the FUSE file; when the last user is gone the FUSE session ends,
// the nodes are removed and the running flag is cleared, as NBD_DO_IT returning would.
#pragma once

#include <atomic>
#include <cstdint>

namespace vellumd {

// True when /dev/nbd<index> is the kernel driver's device.
bool kernel_nbd_available(int index);

// Serves the device on `socket` (taken over, closed on release). 0 or an errno value with
// reply_text set. `running` is cleared once the device is released.
int start_nbd_stand_in(int index, int socket, std::uint64_t size, std::uint32_t block_size, bool read_only,
                       std::atomic<bool>& running);
// Sends the disconnect and releases the device; nothing when the index is not served here.
void disconnect_nbd_stand_in(int index);

}  // namespace vellumd
