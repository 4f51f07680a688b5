// Installing the engine through the apps that use it, and removing it with the last of them.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/engine_names.hpp"
#include "qvproto/byte_stream.hpp"

namespace engine {

inline constexpr std::string_view kServiceSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLORPRC;;;IU)";

// Summary text on success, the failure text otherwise.
std::expected<std::string, std::string> install_app(const std::string& id, const std::string& name, bool rescue);
std::expected<std::string, std::string> remove_app(const std::string& id);

std::vector<std::pair<std::string, std::string>> registered_apps(EngineRole role);

// The fourth number first, then all numbers in order.
struct EngineVersionKey {
    std::uint64_t build = 0;
    std::vector<std::uint64_t> numbers;
    auto operator<=>(const EngineVersionKey&) const = default;
};
EngineVersionKey engine_version_key(std::string_view version);

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
bool same_tree(const std::filesystem::path& source, const std::filesystem::path& target);
std::expected<void, qvproto::IoError> copy_tree(const std::filesystem::path& source,
                                                const std::filesystem::path& target);
std::expected<void, qvproto::IoError> retire_path(const std::filesystem::path& path);
bool service_is_running(EngineRole role);
bool disable_service(EngineRole role);

}  // namespace engine
