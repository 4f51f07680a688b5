/*
 * Takes each folder from its environment variable, treating an empty value as unset, and otherwise
 * builds a default below host_root().
 */
#include "qvwin/base/known_folders.hpp"

#include <cstdlib>

#include "qvwin/base/host_paths.hpp"

namespace qvwin {
namespace {

std::filesystem::path from_environment(const char* name, const char* host_default) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
    return host_root() / host_default;
}

}  // namespace

std::filesystem::path program_data_folder() { return from_environment("ProgramData", "ProgramData"); }

std::filesystem::path program_files_folder() {
    return from_environment("ProgramW6432", "Program Files");
}

std::filesystem::path local_app_data_folder() {
    // Handled apart from from_environment() because the default ends in the user's name, which is
    // looked up only when needed.
    const char* value = std::getenv("LOCALAPPDATA");
    if (value != nullptr && *value != '\0') return value;
    return host_root() / "LocalAppData" / host_user_name();
}

}  // namespace qvwin
