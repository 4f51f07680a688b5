// Thin whole-file operations; each gives the system's error unchanged (an errno value).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace apps {

std::expected<std::string, int> read_file_at(const std::filesystem::path& path);
// Reads a regular file of at most max_bytes that is no link: ELOOP for a link, EINVAL for
// anything not a regular file (a pipe would block, a device never end), EFBIG when larger.
std::expected<std::string, int> read_regular_file_at(const std::filesystem::path& path,
                                                     std::uint64_t max_bytes);
// Creates or truncates, then writes every byte.
std::expected<void, int> write_file_at(const std::filesystem::path& path, std::string_view bytes);
std::expected<void, int> remove_file_at(const std::filesystem::path& path);
// Replaces an existing target.
std::expected<void, int> rename_file(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

}  // namespace apps
