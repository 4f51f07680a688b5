/*
 * Names the result images of recover jobs, makes their titles, and turns such a name back into a
 * ResultEntry. The name carries label, mode and timestamp joined by dashes, and reading takes it
 * apart from the right. The label may therefore hold dashes of its own, while a dash inside the
 * mode or the timestamp would shift the split. A new mode has to be added to the check in
 * read_result_entry, or its images are not recognized.
 */
#include "apps/recovery/worker/result_images.hpp"

#include "apps/common/text/names.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "apps/common/text/translation.hpp"

namespace apps {
namespace {

std::string_view without_leading_zero(std::string_view two_digits) {
    return two_digits.starts_with('0') ? two_digits.substr(1) : two_digits;
}

std::string date_text(std::string_view stamp) {
    // Index 12 is the last one read, so 13 characters are the least that will do: "20250307T0905"
    // becomes "2025/3/7 09:05". Other text is passed through unchanged.
    if (stamp.size() <= 12 || stamp[8] != 'T') return std::string(stamp);
    std::string text(stamp.substr(0, 4));
    text += "/";
    text += without_leading_zero(stamp.substr(4, 2));
    text += "/";
    text += without_leading_zero(stamp.substr(6, 2));
    text += " ";
    text += stamp.substr(9, 2);
    text += ":";
    text += stamp.substr(11, 2);
    return text;
}

}  // namespace

std::string dash_separators(std::string_view text) {
    std::string dashed(text);
    for (char& c : dashed) {
        if (c == '/' || c == ':' || c == '\\') c = '-';
    }
    return dashed;
}

std::string result_label(std::string_view label) {
    return safe_file_name(dash_separators(label));
}

std::string result_image_name(std::string_view label, std::string_view mode,
                              std::string_view timestamp) {
    return std::string(label) + "-" + std::string(mode) + "-" + std::string(timestamp) + ".img";
}

std::string result_title(std::string_view mode, std::string_view label) {
    if (mode == "undelete") return format_translated("从 {0} 找回的删除文件", label);
    return format_translated("从 {0} 深度扫描找到的文件", label);
}

std::string scan_method_name(std::string_view mode) {
    return std::string(mode == "undelete" ? tr("找回误删") : tr("深度扫描"));
}

std::optional<ResultEntry> read_result_entry(const std::filesystem::path& entry) {
    std::string name = entry.filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || !ascii_iequals(std::string_view(name).substr(dot + 1), "img"))
        return std::nullopt;
    std::string_view stem = std::string_view(name).substr(0, dot);
    std::size_t time_dash = stem.rfind('-');
    // A dash at 0 leaves no room for a label and a mode, and would make time_dash - 1 wrap around
    // in the next search.
    if (time_dash == std::string_view::npos || time_dash == 0) return std::nullopt;
    std::size_t mode_dash = stem.rfind('-', time_dash - 1);
    if (mode_dash == std::string_view::npos) return std::nullopt;
    // "my-disk-carve-20250307T0905.img" gives the label "my-disk", the mode "carve" and the stamp
    // "20250307T0905".
    std::string_view label = stem.substr(0, mode_dash);
    std::string_view mode = stem.substr(mode_dash + 1, time_dash - mode_dash - 1);
    std::string_view stamp = stem.substr(time_dash + 1);
    if (mode != "carve" && mode != "undelete") return std::nullopt;
    ResultEntry result;
    result.timestamp = std::string(stamp);
    result.path = entry;
    result.display_name = result_title(mode, label);
    result.caption = date_text(stamp) + " · " + scan_method_name(mode);
    result.mode = std::string(mode);
    return result;
}

}  // namespace apps
