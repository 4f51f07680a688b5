// The engine program: picks one verb, runs it and ends the process with its exit code.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/engine_state.hpp"

namespace engine {

inline constexpr int kExitUsage = 64;

[[noreturn]] void run_program(int argc, char** argv);

// Data folder, log, crash hook, engine core, in this order.
std::shared_ptr<EngineState> new_engine(bool rescue, bool console_echo, bool development);
void write_console_line(std::string_view text, bool error_stream);
int report_verb_result(const std::expected<std::string, std::string>& result);

}  // namespace engine
