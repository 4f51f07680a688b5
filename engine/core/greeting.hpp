// What an application learns from `hello`.
#pragma once

#include "engine/core/engine_state.hpp"
#include "qvproto/text_map.hpp"

namespace engine {

qvproto::TextMap handle_hello(EngineState& engine);

}  // namespace engine
