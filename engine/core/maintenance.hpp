// What the engine notices between requests: letters ejected in Windows, file systems that
// turned read-only, unplugged disks, write failures, stopped VMs and the idle drives' VM.
#pragma once

#include <chrono>

#include "engine/core/engine_state.hpp"

namespace engine {

// Returns early when a drive letter queued an eject.
void wait_for_maintenance(EngineState& engine, std::chrono::milliseconds limit);
void engine_maintenance(EngineState& engine);

}  // namespace engine
