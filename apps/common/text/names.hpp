// Small name and text services shared by the worker, the export and the shell: natural order,
// free names for copies, version numbers, extension lists, hex digests, safe Windows names.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace apps {

// Local names already given in one export, lower-cased.
using UsedNames = std::set<std::string, std::less<>>;

std::pair<std::string_view, std::uint64_t> split_trailing_number(std::string_view name);
std::weak_ordering compare_natural(std::string_view a, std::string_view b);
// The final name replaced by "stem (n).ext".
std::string numbered_file_name(std::string_view path, std::uint64_t n);
std::string first_free_file_name(std::string_view wanted, std::uint64_t& counter,
                                 const std::filesystem::path& target, const UsedNames& used);
std::vector<std::uint64_t> parse_version_numbers(std::string_view text);
std::optional<std::string> normalize_extension(std::string_view text);
std::string lower_hex(std::span<const std::uint8_t> bytes);
std::string safe_file_name(std::string_view name);
bool text_in_list(std::string_view text, std::span<const std::string> list);

}  // namespace apps
