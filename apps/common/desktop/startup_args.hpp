// The application's own command-line readers: the screenshot-mode folder and the files
// named at start (which become image sources). args[0] is the program.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace apps {

std::optional<std::string> screenshot_dir_arg(std::span<const std::string> args);
std::vector<std::string> startup_files(std::span<const std::string> args);

}  // namespace apps
