// Small system services the engine core needs, so the core itself never calls the OS.
//
// Stand-ins on this OS: elevation is running as root; a process image path is
// /proc/<pid>/exe; acting as a pipe client sets the thread's file-system user, group and
// supplementary groups from the client's socket credentials (qvwin/streams/pipe_client_identity.hpp); the console
// control events are SIGINT and SIGTERM; delete-at-restart is recorded, one path a line,
// in H/run/delete-at-restart; the detached command interpreter is /bin/sh -c in its own
// session. A native absolute path is accepted wherever a Windows absolute path is. A held
// folder is reached through the process's descriptor link, /proc/<pid>/fd/<n>.
#pragma once

#include "qvwin/base/wide_text.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvproto/byte_stream.hpp"
#include "qvwin/base/fd.hpp"

namespace qvwin {

// (final path, folder handle); the handle belongs to the caller.
std::expected<std::pair<std::string, Fd>, qvproto::IoError> file_identity(std::string_view path);
std::expected<void, qvproto::IoError> check_writable(std::string_view path);
// The folder (its parents made as needed) belonging to `owner` alone, mode 0700: made when
// missing; an existing one must be a folder, no link, of that owner. A Windows error otherwise.
std::expected<void, std::uint32_t> make_private_folder(const std::filesystem::path& folder, uid_t owner,
                                                       gid_t group);
// A path that reaches the folder a `file_identity` handle holds, whatever its name leads to
// now: what is shared with a VM is the folder that was checked.
std::string held_folder_path(const Fd& handle);
// The calling thread's file-system user and group (what its file access is checked against).
uid_t current_fsuid();
gid_t current_fsgid();
bool is_elevated();
std::optional<std::string> process_image_path(std::uint32_t process_id);

// SIGINT and SIGTERM call on_stop on a thread of its own (never inside the signal).
void install_console_ctrl_handler(std::function<void()> on_stop);
// The folder of the running executable; empty when it cannot be found.
std::filesystem::path own_executable_folder();
// Logical processors as the system reports them; 0 when unknown.
std::uint32_t logical_processor_count();
void delete_at_restart(const std::filesystem::path& path);
std::vector<std::string> pending_deletes_at_restart();
// Starts `/bin/sh -c script` in folder, detached, never waited for; false if it could not start.
bool start_detached_shell(const std::string& script, const std::filesystem::path& folder);
// A text the shell reads back as exactly this one word.
std::string shell_quote(std::string_view text);

std::expected<void, qvproto::IoError> copy_file(const std::filesystem::path& source,
                                                const std::filesystem::path& target);
std::expected<void, qvproto::IoError> remove_tree(const std::filesystem::path& path);
// Component by component; Windows-style texts compare without letter case.
bool path_eq(std::string_view a, std::string_view b);
// A drive letter and root, a UNC share, a \\?\ path, or a native absolute path.
bool is_absolute_path(std::string_view text);
inline bool is_absolute_image_path(std::string_view text) { return is_absolute_path(text); }
inline bool is_absolute_workspace(std::string_view text) { return is_absolute_path(text); }

}  // namespace qvwin
