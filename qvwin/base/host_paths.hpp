// Where the simulated Windows host lives on this machine. Every Windows name the engine
// uses (pipes, Hyper-V sockets, physical drives) maps to a path under one root,
// $KESTRELVANE_HOST_ROOT (default /var/lib/kestrelvane-host), so tests run in a temp dir.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvwin {

std::filesystem::path host_root();
// `\\.\pipe\NAME` -> H/pipe/NAME; none for a text that is not a local pipe name.
std::optional<std::filesystem::path> pipe_socket_path(std::string_view pipe_name);
// Hyper-V socket (VM id text, port) -> H/vm/<vm id>/vsock/<port>.
std::filesystem::path vsock_socket_path(std::string_view vm_id, std::uint32_t port);
// The name of the process's effective user (its uid in decimal when it has no name);
// per-user folders of the simulated host are named after it.
std::string host_user_name();
// H/disks: symlinks diskN -> image file or block device.
std::filesystem::path listed_disks_dir();
// Real disks of the machine are hidden when KESTRELVANE_LISTED_DISKS_ONLY=1.
bool listed_disks_only();
// A drive-letter path "X:\rest" -> H/drives/X/rest; any other path stays as it is.
std::filesystem::path native_path(std::string_view path);

}  // namespace qvwin
