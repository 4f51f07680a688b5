// One instance per user: the first instance serves a Unix socket in the user's runtime folder;
// a later start sends "show" and ends when the running one answers "ok". Both sides accept only
// a peer of their own uid and give up a read after two seconds.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace apps {

// The socket of an application in the user's runtime folder ($XDG_RUNTIME_DIR, else a folder
// of our own under /tmp); nothing when that folder is not private to this user.
std::optional<std::filesystem::path> instance_socket_path(std::string_view app_id);

// True when a running instance answered "ok" to the message.
bool notify_running_instance(std::string_view app_id, std::string_view message);

// Serves the socket on a detached thread; `on_show` runs on that thread for every "show" and
// must only post to the UI. False when another live instance owns the socket or it cannot be
// made; a socket file nobody listens on is replaced.
bool start_instance_server(std::string_view app_id, std::function<void()> on_show);

}  // namespace apps
