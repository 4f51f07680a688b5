// The text form of a command in the application log.
#pragma once

#include <string>

#include "apps/recovery/worker/worker_command.hpp"

namespace apps {

// "OpenImaging", "SelectDisk(2)", "ClickEntry(4, true, false)",
// "Start { method: 1, categories: [true, false, false, true, false] }".
std::string command_text(const WorkerCommand& command);

}  // namespace apps
