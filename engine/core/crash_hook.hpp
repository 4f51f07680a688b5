// Every crash of a thread is written to the engine log before the default report runs.
#pragma once

#include <memory>
#include <string_view>

#include "qvwin/service/engine_log.hpp"

namespace engine {

// "PANIC in thread {}: {}" with the thread's name ("main", or "?" when it has none).
void log_crash(qvwin::EngineLog& log, std::string_view information);
// Installs log_crash as the process's crash hook for uncaught failures; the previous hook
// still runs after it.
void install_crash_hook(std::shared_ptr<qvwin::EngineLog> log);

}  // namespace engine
