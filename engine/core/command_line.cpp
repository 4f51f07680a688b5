/*
 * Sorts the program's arguments into flags and positionals, wherever the flags stand among them.
 */
#include "engine/core/command_line.hpp"

#include <algorithm>
#include <string_view>

namespace engine {
namespace {

// A bare "--" counts as an option too, while "-" and "-x" stay positionals.
bool is_option_like(std::string_view argument) { return argument.size() >= 2 && argument.starts_with("--"); }

}  // namespace

bool has_rescue_flag(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), "--rescue") != arguments.end();
}

CommandLine read_command_line(const std::vector<std::string>& arguments, const char* dev_environment) {
    CommandLine line;
    // Only the exact value "1" switches development on through the environment; "0" or "true" does
    // not.
    line.development = std::find(arguments.begin(), arguments.end(), "--dev") != arguments.end() ||
                       (dev_environment != nullptr && std::string_view(dev_environment) == "1");
    line.rescue = has_rescue_flag(arguments);
    for (const auto& argument : arguments)
        if (!is_option_like(argument)) line.positionals.push_back(argument);
    return line;
}

}  // namespace engine
