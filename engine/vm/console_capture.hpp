// The utility VM's serial console (COM1 on a named pipe) copied byte for byte into a log file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qvwin/service/engine_log.hpp"

namespace engine {

// `\\.\pipe\kestrelvane-engine-serial-{}` for a VM id.
std::string console_pipe_name(std::string_view vm_id);

// Body of a VM's console thread: ends at the end of the console (the VM stopped), on an
// error, or after 20 s when the pipe never appears.
void console_thread(const std::string& pipe_name, const std::filesystem::path& console_log,
                    std::shared_ptr<qvwin::EngineLog> log);

// Runs console_thread on a detached thread of its own; the future is ready once it ended.
std::future<void> start_console_thread(std::string pipe_name, std::filesystem::path console_log,
                                       std::shared_ptr<qvwin::EngineLog> log);
// The last `count` lines of a console log that are not blank, oldest first.
std::vector<std::string> console_last_lines(const std::filesystem::path& console_log,
                                            std::size_t count);
// Console threads that have not ended yet (they are detached; tests wait for them).
std::size_t console_threads_running();

}  // namespace engine
