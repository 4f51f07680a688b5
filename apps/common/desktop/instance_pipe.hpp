// One copy of the application per user: a second start asks the running one, through a pipe
// named after the application and the user, to come to the front.
//
// Stand-in on this OS: the pipe is a socket in the user's runtime folder ($XDG_RUNTIME_DIR,
// else H/run/user/<uid>, mode 0700), and only a server of the same user is believed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace apps {

// How long a side waits for the other's line.
inline constexpr std::chrono::milliseconds kInstanceReplyLimit{2000};

std::string instance_pipe_name(std::string_view app_id);
std::filesystem::path instance_runtime_folder();
std::filesystem::path instance_socket_path(std::string_view app_id);
// True when a running instance took the message and confirmed it.
bool notify_running_instance(std::string_view app_id, std::string_view message);

}  // namespace apps
