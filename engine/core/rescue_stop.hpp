// Ending rescues: `stopRescue`, the owner check the rescue commands share, and the end of a
// rescue for any reason (stopped, replaced, its connection gone, unplugged, engine stopping).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine_state.hpp"

namespace engine {

// Called with the drives lock held. A caller of another OS user is refused like another app.
CommandResult<RescueSession*> find_own_rescue(std::map<std::string, RescueSession>& rescues, const std::string& id,
                                              const qvproto::ClientInfo& client, std::optional<uid_t> caller_uid);
CommandResult<void> handle_stop_rescue(EngineState& engine, const std::string& id, const qvproto::ClientInfo& client,
                                       std::optional<uid_t> caller_uid);
// An id that is no longer in the map is ignored.
void end_rescue(EngineState& engine, const std::string& id, std::string_view reason);
void end_connection_rescues(EngineState& engine, std::uint64_t connection_id);
std::vector<std::string> connection_rescue_ids(const std::map<std::string, RescueSession>& rescues,
                                               std::uint64_t connection_id);

}  // namespace engine
