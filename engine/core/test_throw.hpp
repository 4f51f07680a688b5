// A failure nobody expected, thrown on a test's request: it shows that such a failure unwinds a
// step as a refused request does. Only a development engine reads KESTRELVANE_TEST_THROW_IN
// ("open" or "start"), which names the step that throws once its disk is taken.
#pragma once

#include <string_view>

#include "engine/core/engine_state.hpp"

namespace engine {

void throw_if_test_asks(const EngineState& engine, std::string_view step);

}  // namespace engine
