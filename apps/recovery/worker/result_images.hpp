// Result images of recover jobs in the results folder: how they are named from the source, the
// mode and the start time, and how such a name is read back into a previous result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace apps {

inline constexpr std::string_view kResultsSubfolder = "Kestrelvane Recovery";
inline constexpr std::string_view kGuestHostShare = "/run/kestrelvane/host-share";

// Every "/", ":" and "\" becomes "-".
std::string dash_separators(std::string_view text);
// A source label as it goes into file names: separators dashed, then made a safe file name.
std::string result_label(std::string_view label);
// "{label}-{mode}-{time}.img"
std::string result_image_name(std::string_view label, std::string_view mode,
                              std::string_view timestamp);

// The page title and method of an opened result.
std::string result_title(std::string_view mode, std::string_view label);
std::string scan_method_name(std::string_view mode);

struct ResultEntry {
    std::string timestamp;
    std::filesystem::path path;
    std::string display_name;
    std::string caption;
    std::string mode;
    bool operator==(const ResultEntry&) const = default;
};

// A file of the results sub-folder that is a result image, read from its name.
std::optional<ResultEntry> read_result_entry(const std::filesystem::path& entry);

}  // namespace apps
