// Stopping the engine: tell the watchers, close the drives, stop the drives' VM, end the rescues.
#pragma once

#include "engine/core/engine_state.hpp"

namespace engine {

void engine_shutdown(EngineState& engine);

}  // namespace engine
