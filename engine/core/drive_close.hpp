// Closing a served drive on the engine's own behalf (an ejected letter, shutdown).
#pragma once

#include <string>

#include "engine/core/engine_state.hpp"

namespace engine {

// No application: no owner check. Marks the disk as ejected when asked.
CommandResult<void> close_drive(EngineState& engine, const std::string& id, bool mark_ejected);

}  // namespace engine
