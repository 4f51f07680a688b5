// The fixed names of the engine: version, protocol, and what each role is called.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace engine {

inline constexpr std::string_view kEngineVersion = "27.1.49.7333";
inline constexpr std::uint32_t kPipeProtocol = 1;
inline constexpr std::uint32_t kMaxDrives = 8;
inline constexpr std::string_view kEnginePipeSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";

enum class EngineRole { Disk, Rescue };

inline EngineRole role_of(bool rescue) { return rescue ? EngineRole::Rescue : EngineRole::Disk; }
std::string_view role_word(EngineRole role);
std::string_view pipe_name(EngineRole role);
std::string_view service_name(EngineRole role);
std::string_view service_display_name(EngineRole role);
std::string_view service_description(EngineRole role);
std::string_view app_key(EngineRole role);

// ProgramData (else the host's ProgramData) joined with Kestrelvane and the role's folder.
std::filesystem::path engine_data_dir(bool rescue);
// The Program Files folder joined with Kestrelvane, with a trailing separator.
std::string install_root();
std::filesystem::path install_dir();
std::filesystem::path installed_executable();

inline constexpr std::string_view kEngineKey = "SOFTWARE\\Kestrelvane\\Engine";
inline constexpr std::string_view kInstalledExecutableName = "kestrelvane-engine.exe";

}  // namespace engine
