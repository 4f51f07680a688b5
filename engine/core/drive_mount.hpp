// Mounting a served drive in the guest, and `remountDrive`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/core/engine_state.hpp"

namespace engine {

// A guest that cannot mount leaves the drive "unmounted" with the reason in `detail` and fails
// with the guest's status (3305 when the guest was not reached). Runs under the caller's
// operations lock.
CommandResult<qvproto::DriveRecord> mount_drive(EngineState& engine, const std::string& id,
                                                const std::shared_ptr<SharedGuestConnection>& session,
                                                const std::string& options);
CommandResult<qvproto::DriveRecord> handle_remount_drive(EngineState& engine, const std::string& id,
                                                         const qvproto::ClientInfo& client,
                                                         std::optional<uid_t> caller_uid,
                                                         const qvproto::TextMap& arguments);

}  // namespace engine
