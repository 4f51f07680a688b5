// File types by extension alone: display text and icon, deep-scan category, how a preview is
// made, the signatures a deep scan searches for, and system names that listings hide.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace apps {

enum class FileCategory {
    Other = 0,
    Photos = 1,
    Videos = 2,
    Music = 3,
    Documents = 4,
    Archives = 5
};

struct FileTypeInfo {
    std::string type_text;
    std::string_view icon_kind;
    bool operator==(const FileTypeInfo&) const = default;
};

// The text after the last "." with ASCII letters lower-cased; none without a ".".
std::optional<std::string> file_extension(std::string_view name);

FileCategory file_category(std::string_view type_name);
FileTypeInfo file_type_text(std::string_view name, bool is_folder);
bool decodable_image_type(std::string_view name);
bool shell_thumbnail_type(std::string_view name);
bool text_preview_type(std::string_view name);
std::string deep_scan_signatures(bool photos, bool videos, bool music, bool documents,
                                 bool archives);
bool is_hidden_system_name(std::string_view name);
bool is_nas_system_name(std::string_view name, bool keep_recycle_bins);

}  // namespace apps
