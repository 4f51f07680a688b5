// Handing things to the desktop: web addresses to the default browser, files to the file
// manager and to their default application. Every program starts by argument vector, never
// through a shell, and is not waited for.
//
// Stand-ins on this OS: the default handler is xdg-open; Explorer's "/select," is the file
// manager's org.freedesktop.FileManager1.ShowItems (dbus-send), else the folder is opened; a
// drive-letter path names the file under the host's drives folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apps {

struct ShellError {
    enum class Kind { NotAFile, RefusedType, StartFailed };
    Kind kind = Kind::StartFailed;
    int error = 0;  // errno of a failed start
};

// Starts argv[0] (looked up on PATH) detached; when it ends unsuccessfully, `fallback` is started.
std::expected<void, int> start_program(
    const std::vector<std::string>& argv,
    const std::optional<std::vector<std::string>>& fallback = std::nullopt);

// Only https addresses without blanks, control characters or quotes; refusals and failures
// go to the log.
void shell_open(std::string_view address);
std::expected<void, int> open_in_explorer(std::string_view path);
// The folder itself in the file manager (Explorer started with the folder).
std::expected<void, int> open_folder(const std::filesystem::path& folder);
// Data files only (pictures, video, audio, text, PDF, office documents, archives), never
// programs, scripts, shortcuts or desktop entries.
bool is_openable_data_file(std::string_view name);
std::expected<void, ShellError> open_data_file(const std::filesystem::path& path);

}  // namespace apps
