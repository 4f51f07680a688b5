// Where the simulated Windows host keeps what this service makes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace computecore {

// $KESTRELVANE_HOST_ROOT, default /var/lib/kestrelvane-host.
std::filesystem::path host_root();
// H/vm/<id>: the hosted VM's root, vsock, plan9 and dev folders.
std::filesystem::path vm_folder(std::string_view id);
// `\\.\pipe\NAME` is the Unix socket H/pipe/NAME; nothing for another form.
std::optional<std::filesystem::path> named_pipe_socket(std::string_view pipe_name);
// A name that is safe as one path component here.
bool is_plain_name(std::string_view name);

}  // namespace computecore
