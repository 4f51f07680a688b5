// The Windows known folders the engine names through the environment.
//
// Stand-in on this OS: `ProgramData` and `ProgramW6432` are read as on Windows; when unset
// they fall back to H/ProgramData and H/Program Files (the host's "C:\ProgramData" and
// "C:\Program Files"). `LOCALAPPDATA` falls back to H/LocalAppData/<user>.
#pragma once

#include <filesystem>

namespace qvwin {

std::filesystem::path program_data_folder();
std::filesystem::path program_files_folder();
// LOCALAPPDATA when set, else H/LocalAppData/<user>.
std::filesystem::path local_app_data_folder();

}  // namespace qvwin
