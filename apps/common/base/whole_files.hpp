// Thin whole-file operations; each gives the system's error unchanged (an errno value).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace apps {

std::expected<std::string, int> read_file_at(const std::filesystem::path& path);
// Creates or truncates, then writes every byte.
std::expected<void, int> write_file_at(const std::filesystem::path& path, std::string_view bytes);
std::expected<void, int> remove_file_at(const std::filesystem::path& path);
// Replaces an existing target.
std::expected<void, int> rename_file(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

}  // namespace apps
