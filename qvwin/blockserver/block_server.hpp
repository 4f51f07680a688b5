// Serving one disk to the utility VM as a network block device: the transmission phase
// of the protocol with simple replies over one Hyper-V socket connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qvwin/service/engine_log.hpp"
#include "qvwin/streams/hvsock.hpp"
#include "qvwin/blockserver/nbd_io.hpp"
#include "qvwin/disks/raw_disk.hpp"

namespace qvwin {

inline constexpr std::uint32_t kNbdRequestMagic = 0x25609513;
inline constexpr std::size_t kNbdRequestSize = 28;
inline constexpr std::uint32_t kNbdMaxRequestBytes = 67'108'864;
inline constexpr unsigned kNbdDiskWorkers = 8;

// Where a drive keeps its block-server connection, so its owner can shut it down.
struct NbdConnectionSlot {
    std::mutex lock;
    std::shared_ptr<HvSocket> connection;
};

struct NbdServeResult {
    NbdStats stats;
    std::string end_reason;
};

// Accepts one connection on the listener, records it in the slot, serves it and logs a
// summary line. Ends at once, without a line, when accepting fails.
void nbd_connection_thread(std::string label, std::shared_ptr<HvSocket> listener,
                           std::shared_ptr<NbdConnectionSlot> slot, std::shared_ptr<RawDisk> disk,
                           std::shared_ptr<EngineLog> log);
// Serves one accepted connection until it ends.
NbdServeResult serve_nbd(HvSocket& connection, RawDisk& disk);

}  // namespace qvwin
