// The server's side of the NBD handshake (fixed newstyle) for QEMU's NBD client: the host's block
// server speaks only the transmission phase, which the kernel's driver is configured for without
// one. The export's size and flags come from the request that served it; structured replies and
// every other option are refused, so the transmission that follows is the block server's own.
#pragma once

#include <cstdint>

namespace qemu_vm {

struct NbdExportInfo {
    std::uint64_t size = 0;
    std::uint32_t sector_size = 512;
    bool read_only = true;
};

// Negotiates on the connected socket until the client starts the transmission phase; false when
// the client left or broke the protocol.
bool serve_nbd_handshake(int fd, const NbdExportInfo& info);

}  // namespace qemu_vm
