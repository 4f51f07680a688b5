/*
 * Throws on purpose when the environment variable names exactly the step that is running.
 */
#include "engine/core/test_throw.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace engine {

void throw_if_test_asks(const EngineState& engine, std::string_view step) {
    if (!engine.development) return;
    // getenv gives null when the variable is unset, and then nothing is thrown.
    const char* asked = std::getenv("KESTRELVANE_TEST_THROW_IN");
    if (asked != nullptr && step == asked)
        throw std::runtime_error(fmt::format("a failure thrown in the {} step (KESTRELVANE_TEST_THROW_IN)", step));
}

}  // namespace engine
