/*
 * Maps the engine's role to its names and builds the folders it uses. Each role has its own pipe,
 * service, registry key and data folder, so the two can exist side by side, while the install
 * folder and executable take no role and are common to both. These names must stay stable, because
 * an installed service or a client finds the engine by them.
 */
#include "engine/core/engine_names.hpp"

#include "qvwin/base/known_folders.hpp"

namespace engine {

std::string_view role_word(EngineRole role) { return role == EngineRole::Rescue ? "rescue" : "disk"; }

std::string_view pipe_name(EngineRole role) {
    return role == EngineRole::Rescue ? "\\\\.\\pipe\\KestrelvaneRescueEngine"
                                      : "\\\\.\\pipe\\KestrelvaneEngine";
}

std::string_view service_name(EngineRole role) {
    return role == EngineRole::Rescue ? "KestrelvaneRescueEngine" : "KestrelvaneEngine";
}

std::string_view service_display_name(EngineRole role) {
    return role == EngineRole::Rescue ? "Kestrelvane Rescue Engine" : "Kestrelvane Engine";
}

std::string_view service_description(EngineRole role) {
    return role == EngineRole::Rescue
               ? "Runs the read-only Linux engine of the Kestrelvane data recovery apps. Removed "
                 "with the last of them."
               : "Runs the Linux engine of the Kestrelvane disk apps (Mac and Linux disks). Removed "
                 "with the last of them.";
}

std::string_view app_key(EngineRole role) {
    return role == EngineRole::Rescue ? "SOFTWARE\\Kestrelvane\\Engine\\RescueApps"
                                      : "SOFTWARE\\Kestrelvane\\Engine\\Apps";
}

std::filesystem::path engine_data_dir(bool rescue) {
    return qvwin::program_data_folder() / "Kestrelvane" / (rescue ? "RescueEngine" : "Engine");
}

std::string install_root() {
    std::string root = (qvwin::program_files_folder() / "Kestrelvane").string();
    // Appended by hand since joining the path leaves no separator at the end; install_dir can
    // still join "Engine" without doubling it.
    root += std::filesystem::path::preferred_separator;
    return root;
}

std::filesystem::path install_dir() { return std::filesystem::path(install_root()) / "Engine"; }

std::filesystem::path installed_executable() { return install_dir() / kInstalledExecutableName; }

}  // namespace engine
