// Unmounting a drive for its app, what a failed guest unmount leaves, and the drive letter
// a mounted drive is shown with.
#pragma once

#include <optional>
#include <string>

#include "engine/core/engine_state.hpp"

namespace engine {

CommandResult<qvproto::DriveRecord> handle_unmount_drive(EngineState& engine, const std::string& id,
                                                         const qvproto::ClientInfo& client,
                                                         std::optional<uid_t> caller_uid, bool force);
// The drive goes back to "mounted"; the failure to answer with.
CommandFailure recover_failed_unmount(EngineState& engine, const std::string& id, const qvproto::GuestError& error);
// The record to answer with once the drive mounted.
qvproto::DriveRecord give_drive_letter(EngineState& engine, const std::string& id, qvproto::DriveRecord record);
CommandResult<qvproto::DriveRecord> handle_show_in_finder(EngineState& engine, const std::string& id,
                                                          const qvproto::ClientInfo& client,
                                                          std::optional<uid_t> caller_uid);
CommandResult<qvproto::DriveRecord> handle_remove_from_finder(EngineState& engine, const std::string& id,
                                                              const qvproto::ClientInfo& client,
                                                              std::optional<uid_t> caller_uid);

}  // namespace engine
