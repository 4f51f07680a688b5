#include "apps/recovery/worker/scan_results.hpp"

#include "apps/common/file_types.hpp"
#include "apps/common/translation.hpp"
#include "apps/recovery/worker/result_images.hpp"
#include "qvproto/guest_client.hpp"

namespace apps {

std::optional<std::string> result_image_device(std::string_view body, std::string_view image_path) {
    std::vector<GuestRecord> records = parse_guest_records(body);
    for (const GuestRecord& record : records) {
        if (record_text(record, "path") == image_path && !record_text(record, "device").empty())
            return std::string(record_text(record, "device"));
    }
    // A reply that names no image file at all is about this one.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (!it->contains("path") && !record_text(*it, "device").empty())
            return std::string(record_text(*it, "device"));
    }
    return std::nullopt;
}

std::expected<ResultCount, std::string> count_result_files(std::string_view mode,
                                                           std::string_view root,
                                                           const std::vector<DirEntry>& root_rows,
                                                           const FolderLister& list_folder) {
    ResultCount count;
    if (mode == "carve") {
        for (const DirEntry& folder : root_rows) {
            if (!folder.is_dir) continue;
            auto entries = list_folder(folder.path);
            if (!entries) return std::unexpected(entries.error());
            count.files += entries->size();
            for (const DirEntry& entry : *entries) count.bytes += entry.size;
            auto category = static_cast<int>(file_category(folder.name));
            if (category >= 1 && category <= 5) {
                auto& list = count.categories[static_cast<std::size_t>(category - 1)];
                list.insert(list.end(), entries->begin(), entries->end());
            }
        }
        return count;
    }
    std::vector<std::string> folders = {std::string(root)};
    while (!folders.empty() && count.files < kUndeleteCountLimit) {
        std::string folder = std::move(folders.back());
        folders.pop_back();
        auto entries = list_folder(folder);
        if (!entries) return std::unexpected(entries.error());
        for (const DirEntry& entry : *entries) {
            if (count.files >= kUndeleteCountLimit) break;
            if (entry.is_dir) {
                folders.push_back(entry.path);
                continue;
            }
            ++count.files;
            count.bytes += entry.size;
        }
    }
    return count;
}

std::vector<std::uint64_t> category_counts(std::string_view mode, const ResultCount& count) {
    std::vector<std::uint64_t> counts = {count.files};
    if (mode != "carve") return counts;
    for (const auto& list : count.categories) counts.push_back(list.size());
    return counts;
}

ResultMessages result_messages(std::string_view mode, bool finished, std::uint64_t files,
                               std::string_view elapsed_text) {
    std::string method = scan_method_name(mode);
    if (finished) {
        return {files > 0 ? format_translated("{0}，找到 {1} 个文件。{2}", elapsed_text, files, "")
                          : format_translated("{0}，没有找到文件。可以试试“深度扫描”，它按文件类型逐块查找。",
                                              elapsed_text),
                format_translated("{0}完成", method)};
    }
    return {files > 0 ? format_translated("扫描已停止，下面是已找到的 {0} 个文件。{1}", files, "")
                      : std::string(tr("扫描已停止，没有找到文件。")),
            format_translated("{0}已停止", method)};
}

}  // namespace apps
