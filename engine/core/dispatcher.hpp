// One application connection: the client test, then requests in order, each answered by
// exactly one reply, until the connection ends or turns into an event stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/core/engine_state.hpp"
#include "qvwin/streams/pipes.hpp"

namespace engine {

void dispatch_client(std::shared_ptr<EngineState> engine, qvwin::PipeConnection connection);

// The client test: the empty text when the client may talk to the engine, else the reason.
std::string client_refusal_reason(bool development, std::optional<std::uint32_t> process_id,
                                  const std::string& image_path, std::string_view root);

}  // namespace engine
