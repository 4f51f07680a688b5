// Ending rescues: by the connection that started them, by the maintenance loop and at
// shutdown. What a rescue holds beyond its VM comes with the rescue sessions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/engine_state.hpp"

namespace engine {

// An id that is no longer in the map is ignored.
void end_rescue(EngineState& engine, const std::string& id, std::string_view reason);
void end_connection_rescues(EngineState& engine, std::uint64_t connection_id);

}  // namespace engine
