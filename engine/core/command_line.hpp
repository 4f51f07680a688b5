// Reading the engine program's command line.
#pragma once

#include <string>
#include <vector>

namespace engine {

struct CommandLine {
    bool rescue = false;
    bool development = false;
    std::vector<std::string> positionals;  // the verb first
};

// `dev_environment` is the value of KESTRELVANE_ENGINE_DEV, when set.
CommandLine read_command_line(const std::vector<std::string>& arguments, const char* dev_environment);
bool has_rescue_flag(const std::vector<std::string>& arguments);

inline constexpr const char* kUsageText =
    "usage: kestrelvane-engine service [--rescue] | run [--rescue] [--dev] | install-app <id> [name] [--rescue] | "
    "remove-app <id> | status";

}  // namespace engine
