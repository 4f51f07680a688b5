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
// The guest's unmount is waited for without the operations lock, and no longer than a request on
// a silent disk or guest, nor past `until`: a drive whose unmount was cut stays listed unmounted,
// with the words in its `detail`.
CommandResult<void> handle_close_drive(EngineState& engine, const std::string& id,
                                       const std::optional<CloseRequester>& requester, bool mark_ejected,
                                       Clock::time_point until = Clock::time_point::max());
CommandResult<void> close_drive(EngineState& engine, const std::string& id, bool mark_ejected,
                                Clock::time_point until = Clock::time_point::max());

}  // namespace engine
