#include "apps/common/export/export_folder.hpp"

#include <fmt/format.h>

#include <system_error>

#include "apps/common/desktop/local_time.hpp"

namespace apps {

std::filesystem::path first_free_stamped_path(const std::filesystem::path& dir, std::string_view prefix,
                                              std::string_view suffix) {
    // A minute of names is far more than one folder ever gets within a second.
    constexpr int kTries = 60;
    std::filesystem::path path;
    for (int ahead = 0; ahead < kTries; ++ahead) {
        path = dir / fmt::format("{}-{}{}", prefix, local_timestamp(ahead), suffix);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) break;
    }
    return path;
}

std::filesystem::path export_folder_path(const std::filesystem::path& target) {
    return target / kExportFolderName;
}

}  // namespace apps
