/*
 * Turns the command line into one verb and the verb's result into the exit code of the process.
 * The verbs `run` and `service` both build an engine with new_engine and stay in serve_pipe until
 * their stop flag is set or serving fails; they differ in who sets the flag and in whether the log
 * is echoed to the console. The other verbs do one thing, print its result and return. Every path
 * comes back through run_command_line to run_program, which ends the process.
 */
#include "engine/core/engine_entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "engine/core/command_line.hpp"
#include "engine/core/crash_hook.hpp"
#include "engine/core/engine_names.hpp"
#include "engine/core/installation.hpp"
#include "engine/core/pipe_server.hpp"
#include "engine/core/status_report.hpp"
#include "qvwin/service/console_output.hpp"
#include "qvwin/service/service_shell.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/base/win_error.hpp"
#include "qvwin/disks/block_devices.hpp"
#include "qvwin/service/engine_log.hpp"

namespace engine {
namespace {

// At namespace scope so that the console handler, a lambda without captures, can reach it.
std::atomic<bool> console_stop_flag{false};

[[noreturn]] void end_process(int code) {
    // std::_Exit runs no static destructors or atexit handlers and need not flush open streams, so
    // buffered output is written out first.
    std::fflush(nullptr);
    std::_Exit(code);
}

int run_verb(const CommandLine& line) {
    if (!qvwin::is_elevated()) {
        qvwin::write_console_bytes(true, "run needs administrator rights (HCS and raw disks)\n");
        return 1;
    }
    // Installed before the engine is built, so a Ctrl+C during a slow start is already noted in
    // the flag that serve_pipe is given.
    qvwin::install_console_ctrl_handler([] { console_stop_flag.exchange(true); });
    auto engine = new_engine(line.rescue, true, line.development);
    auto served = serve_pipe(engine, console_stop_flag);
    if (!served) {
        auto role = role_of(line.rescue);
        log_line(*engine, fmt::format("Cannot serve {}: {} (is the {} service already running?)", pipe_name(role),
                                      served.error().to_string(), service_name(role)));
        return 1;
    }
    return 0;
}

int service_verb(const CommandLine& line) {
    bool rescue = line.rescue;
    bool development = line.development;
    auto dispatched = qvwin::run_service_dispatcher(
        service_name(role_of(rescue)), [rescue, development](std::atomic<bool>& stop) {
            // Built inside the callback: when the dispatcher cannot start the service, no engine
            // has been created and no log opened.
            auto engine = new_engine(rescue, false, development);
            auto served = serve_pipe(engine, stop);
            if (!served) {
                log_line(*engine, fmt::format("The engine pipe failed: {}", served.error().to_string()));
                return false;
            }
            return true;
        });
    if (!dispatched) {
        qvwin::write_console_bytes(
            true, fmt::format("not started by the Service Control Manager ({}); use `run` in a console\n",
                              qvwin::win_error(dispatched.error()).to_string()));
        return 1;
    }
    return 0;
}

int usage() {
    qvwin::write_console_bytes(true, fmt::format("{}\n", kUsageText));
    return kExitUsage;
}

int run_command_line(const CommandLine& line) {
    if (line.positionals.empty()) return usage();
    const auto& verb = line.positionals[0];
    if (verb == "run") return run_verb(line);
    if (verb == "service") return service_verb(line);
    if (verb == "status") {
        qvwin::write_console_bytes(false, engine_status() + "\n");
        return 0;
    }
    if (verb == "install-app" && line.positionals.size() >= 2) {
        const auto& id = line.positionals[1];
        // The third word is optional and falls back to the id: `install-app abc` passes "abc"
        // twice. Without an id the verb falls through to the usage text and exit code 64.
        return report_verb_result(install_app(id, line.positionals.size() >= 3 ? line.positionals[2] : id, line.rescue));
    }
    if (verb == "remove-app" && line.positionals.size() >= 2) return report_verb_result(remove_app(line.positionals[1]));
    return usage();
}

}  // namespace

void write_console_line(std::string_view text, bool error_stream) {
    if (qvwin::console_is_terminal(error_stream))
        qvwin::write_console_bytes(error_stream, fmt::format("{}\n", text));
    else
        qvwin::write_console_bytes(error_stream, fmt::format("{}\r\n", text));
}

int report_verb_result(const std::expected<std::string, std::string>& result) {
    if (result) {
        write_console_line(*result, false);
        return 0;
    }
    write_console_line(fmt::format("error: {}", result.error()), true);
    return 1;
}

std::shared_ptr<EngineState> new_engine(bool rescue, bool console_echo, bool development) {
    auto data = engine_data_dir(rescue);
    auto log = qvwin::open_engine_log(data, console_echo);
    install_crash_hook(log);
    // The notice holds its own reference to the log, so the log lives as long as the notice stays
    // set.
    qvwin::set_device_notice([log](const std::string& text) { qvwin::log_line(*log, text); });
    auto exe_folder = qvwin::own_executable_folder();
    return engine_core_new(rescue, log, data, exe_folder, development);
}

void run_program(int argc, char** argv) {
    // Skips the program name. With argc 0 both ends are argv and the list is empty, where a fixed
    // argv + 1 would start past the end.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto line = read_command_line(arguments, std::getenv("KESTRELVANE_ENGINE_DEV"));
    end_process(run_command_line(line));
}

}  // namespace engine
