/*
 * Builds the per-user data folder from environment variables and appends time-stamped, masked
 * lines to a log in it. append_log asks for the folder, renames a log that has grown too large,
 * then opens, writes and closes the file anew for each entry, so no descriptor is held between
 * calls. Without a folder or an open file the entry is dropped.
 */
#include "apps/common/desktop/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "apps/common/desktop/local_time.hpp"
#include "apps/common/desktop/log_secrets.hpp"
#include "apps/common/base/whole_files.hpp"

namespace apps {
namespace {

std::string& folder_name() {
    // Built on first use, so the name is there even for a call made during static initialisation.
    static std::string name = "App";
    return name;
}

}  // namespace

void set_app_folder_name(std::string_view name) {
    folder_name() = std::string(name);
}

std::optional<std::filesystem::path> local_app_data() {
    if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr) return std::filesystem::path(local);
    if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr) {
        return std::filesystem::path(profile) / "AppData" / "Local";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
    std::optional<std::filesystem::path> base = local_app_data();
    if (!base) return std::nullopt;
    std::filesystem::path dir = *base / "Kestrelvane" / folder_name();
    // The error is not passed on: the path is returned even when the folder could not be made.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

void append_log(std::string_view message) {
    std::optional<std::filesystem::path> dir = app_data_dir();
    if (!dir) return;
    std::filesystem::path log = *dir / "app.log";
    struct stat st {};
    // The size is looked at before the line is added: a file of exactly 4194304 bytes still takes
    // one more entry, and the call after that moves it away, replacing an older app.log.1.
    if (::stat(log.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogRotateBytes)
        (void)rename_file(log, *dir / "app.log.1");
    // The log may name the user's files: readable by the user only.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line = log_time_text(local_now_seconds());
    line += ' ';
    line += mask_secrets(message);
    line += '\n';
    // One write per line, so lines of two threads never interleave.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace apps
