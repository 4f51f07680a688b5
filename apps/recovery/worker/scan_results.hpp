// Opening the result image of a recover job: which guest device the attached image became, what
// it holds, and the texts the results page opens with.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/guest/guest_listing.hpp"
#include "apps/common/text/local_text.hpp"

namespace apps {

inline constexpr std::uint64_t kUndeleteCountLimit = 20000;

// The device of the attached image from an attachImage reply. A record that names another image
// file never counts: its device holds a different result.
std::optional<std::string> result_image_device(std::string_view body, std::string_view image_path);

using FolderLister =
    std::function<std::expected<std::vector<DirEntry>, std::string>(std::string_view path)>;

// The folder a deep scan stopped before sorting leaves its finds in, one sub-folder per pass.
inline constexpr std::string_view kUnsortedFindsFolder = ".carving";

struct ResultCount {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::array<std::vector<DirEntry>, 5> categories;  // deep scan: photos … archives
    std::vector<DirEntry> unsorted;  // deep scan: the finds of its unsorted folder, in name order
};

// Undelete results are walked folder by folder up to 20000 files; a deep scan's result holds one
// folder per file type below its root, whose entries are counted and sorted into categories. The
// finds a stopped deep scan left unsorted count and sort by their own type.
std::expected<ResultCount, std::string> count_result_files(std::string_view mode,
                                                           std::string_view root,
                                                           const std::vector<DirEntry>& root_rows,
                                                           const FolderLister& list_folder);

// The category counts the results page shows: a deep scan's total and its five lists, else the
// total alone.
std::vector<std::uint64_t> category_counts(std::string_view mode, const ResultCount& count);

// The rows of a deep scan's root as the page shows them: the unsorted folder gives way to its
// finds.
std::vector<DirEntry> result_root_rows(std::vector<DirEntry> root_rows, const ResultCount& count);

struct ResultMessages {
    LocalText message;  // made in the language it is shown in
    std::string page_title;
};
ResultMessages result_messages(std::string_view mode, bool finished, std::uint64_t files,
                               std::uint64_t elapsed_seconds);

}  // namespace apps
