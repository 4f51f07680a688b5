// The running engine's main loop: the role's pipe, the listener thread, one thread per
// client, and the maintenance loop on the calling thread until the stop flag is set.
#pragma once

#include <atomic>
#include <expected>
#include <memory>

#include "engine/core/engine_state.hpp"
#include "qvproto/byte_stream.hpp"

namespace engine {

// Blocks until the engine has stopped; an error only when the pipe could not be created.
std::expected<void, qvproto::IoError> serve_pipe(std::shared_ptr<EngineState> engine, std::atomic<bool>& stop);

}  // namespace engine
