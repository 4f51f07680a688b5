// The machine-wide claim every drive and every rescue source takes before it touches a disk.
#pragma once

#include <string>

#include "engine/core/engine_state.hpp"
#include "qvproto/records.hpp"
#include "qvwin/disks/disk_claims.hpp"
#include "qvwin/disks/raw_disk.hpp"

namespace engine {

// Refused with 3308 when a rescue holds the disk, else 3306, naming the holder.
CommandResult<qvwin::DiskClaim> claim_for_app(EngineState& engine, const std::string& disk_path,
                                              const qvproto::ClientInfo& client);

// An image is claimed by its identity: the file opened must be the one claimed.
CommandResult<void> check_claim_covers(const std::string& claim_id, const std::string& disk_path,
                                       const qvwin::RawDisk& disk);

}  // namespace engine
