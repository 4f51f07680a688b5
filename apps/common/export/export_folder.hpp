// The export's own folder in the target, where its journal, reports and lock lie.
#pragma once

#include <filesystem>
#include <string_view>

namespace apps {

inline constexpr std::string_view kExportFolderName = ".kestrelvane-export";

std::filesystem::path export_folder_path(const std::filesystem::path& target);
// dir/<prefix>-<local time stamp><suffix> for the first second from now whose name is still free,
// so a report or a set-aside journal never replaces one written earlier in the same second.
std::filesystem::path first_free_stamped_path(const std::filesystem::path& dir, std::string_view prefix,
                                              std::string_view suffix);

}  // namespace apps
