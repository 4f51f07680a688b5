// Ending a served drive: `closeDrive` and `ejectDrive` of its app, an ejected letter, shutdown.
#pragma once

#include <optional>
#include <string>

#include "engine/core/engine_state.hpp"

namespace engine {

// The app that asked, with its OS user; none when the engine itself closes (no owner check).
struct CloseRequester {
    qvproto::ClientInfo client;
    std::optional<uid_t> uid;
};

// Marks the disk as ejected when asked. A mounted drive the guest cannot unmount stays served.
CommandResult<void> handle_close_drive(EngineState& engine, const std::string& id,
                                       const std::optional<CloseRequester>& requester, bool mark_ejected);
CommandResult<void> close_drive(EngineState& engine, const std::string& id, bool mark_ejected);

}  // namespace engine
