/*
 * Takes a scan job that has ended and turns its result image into the listing, counts and texts of
 * the results page. end_scan_job takes the job out of the worker state and picks the road;
 * open_scan_results has the image attached, mounted, listed and counted, then stores the listing
 * and posts it. When a step fails, the job stays in the state as the unopened result, and
 * retry_results_opening sends it down the same road again. go_to_crumb moves within a listing
 * already stored.
 */
#include "apps/recovery/worker/scan_results.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "apps/common/export/export_texts.hpp"
#include "apps/common/desktop/app_log.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/guest/file_types.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/disk_wait.hpp"
#include "apps/recovery/worker/partition_finder.hpp"
#include "apps/recovery/worker/result_images.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/try.hpp"

namespace apps {
namespace {


// Everything up to the listing of the result's root, or the text of the step that failed.
struct OpenedResult {
    Listing listing;
    ResultCount count;
};

// Each step feeds the next: attaching gives the device, the probe its file system, mounting the
// folder, and that folder's rows go into the count. The first failure returns its text.
std::expected<OpenedResult, std::string> attach_and_list(Worker& worker, const ScanJob& job) {
    auto attached = call_answering_language(worker, [&](EngineSession& session) {
        return guest_request(session, qvproto::GuestOp::attachImage, {{"action", "attach"}, {"path", job.image_path}});
    });
    KV_TRY(attached);
    std::optional<std::string> device = result_image_device(reply_body(*attached), job.image_path);
    if (!device) return std::unexpected(std::string(tr("结果镜像没有接上")));
    log_line("result image {} is {}", job.image_path, *device);
    auto probe = call_answering_language(
        worker, [](EngineSession& session) { return guest_request(session, qvproto::GuestOp::probeStorage, {}); });
    KV_TRY(probe);
    const std::vector<StorageNode> records = parse_guest_records(reply_body(*probe));
    // An image with a partition table has its file system on a child device; when the probe shows
    // no child, the image's own device is mounted.
    const std::string fs_device = child_device_path(records, *device).value_or(*device);
    auto target = mount_volume(worker, fs_device, "ext4");
    KV_TRY(target);

    OpenedResult opened;
    const std::string title = result_title(job.mode, job.label);
    opened.listing.crumbs = {{job.label, *target},
                             {title, *target, [mode = job.mode, label = job.label] { return result_title(mode, label); }}};
    opened.listing.mount_target = *target;
    auto rows = read_dir_listing(worker, *target);
    if (!rows) return std::unexpected(rows.error().text());
    opened.listing.rows = std::move(*rows);
    FolderLister lister =
        [&worker](std::string_view path) -> std::expected<std::vector<DirEntry>, std::string> {
        auto listed = read_dir_listing(worker, path);
        if (!listed) return std::unexpected(listed.error().text());
        return std::move(*listed);
    };
    // A deep scan is counted from the root rows already read; the undelete walk ignores them and
    // lists the root once more.
    auto count = count_result_files(job.mode, *target, opened.listing.rows, lister);
    KV_TRY(count);
    opened.count = std::move(*count);
    return opened;
}

// The files of the unsorted folder and of its sub-folders, in name order.
std::expected<std::vector<DirEntry>, std::string> unsorted_finds(std::string_view folder,
                                                                 const FolderLister& list_folder) {
    auto entries = list_folder(folder);
    KV_TRY(entries);
    std::vector<DirEntry> finds;
    for (const DirEntry& entry : *entries) {
        if (!entry.is_dir) {
            finds.push_back(entry);
            continue;
        }
        // Only one level down is read: a folder inside a sub-folder is passed over.
        auto pass = list_folder(entry.path);
        KV_TRY(pass);
        for (const DirEntry& find : *pass)
            if (!find.is_dir) finds.push_back(find);
    }
    sort_dir_entries(finds);
    return finds;
}

// Prepares another try: the job, its completed flag and its elapsed time are kept, the old listing
// goes, and the notice is marked as one that reopens the result.
void opening_failed(Worker& worker, ScanJob job, bool completed, std::uint64_t elapsed,
                    std::string_view error) {
    WorkerState& state = worker.state;
    log_line("result {} not opened: {}", job.image_path, error);
    state.preview_mounts.unmount_all(state.engine);
    // The text reads job.local_image, so it is made before the job is moved into the unopened
    // result.
    const LocalText text =
        local_text("扫描已经结束，但结果没能打开：{0}。结果保存在 {1}。", LocalText(std::string(error)), job.local_image);
    state.unopened_result = UnopenedResult{std::move(job), completed, elapsed};
    state.listing.reset();
    worker.post(update::ShowResultsError{ui_text(text.text())});
    state.shown_notice = text.maker();
    state.notice_reopens_result = true;
}

}  // namespace

// The first pass wants the exact path and a device that is not empty; the second runs from the
// last record back and takes only records without a path field. With records {path A, device 1}
// and {device 2}, asking for A gives 1 and asking for B gives 2.
std::optional<std::string> result_image_device(std::string_view body, std::string_view image_path) {
    std::vector<GuestRecord> records = parse_guest_records(body);
    for (const GuestRecord& record : records) {
        if (record_text(record, qvproto::attached_image::path) == image_path &&
            !record_text(record, qvproto::attached_image::device).empty())
            return std::string(record_text(record, qvproto::attached_image::device));
    }
    // A reply that names no image file at all is about this one.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (!it->contains(qvproto::attached_image::path) && !record_text(*it, qvproto::attached_image::device).empty())
            return std::string(record_text(*it, qvproto::attached_image::device));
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
            if (folder.name == kUnsortedFindsFolder) {
                auto finds = unsorted_finds(folder.path, list_folder);
                KV_TRY(finds);
                for (const DirEntry& find : *finds) {
                    ++count.files;
                    count.bytes += find.size;
                    // These finds lie in no type folder, so each file's extension decides.
                    // Categories 1 to 5 go to lists 0 to 4, so category 3 lands in categories[2];
                    // other values count in the total and the bytes but join no list.
                    auto category =
                        static_cast<int>(file_category(file_extension(find.name).value_or("")));
                    if (category >= 1 && category <= 5)
                        count.categories[static_cast<std::size_t>(category - 1)].push_back(find);
                }
                count.unsorted = std::move(*finds);
                continue;
            }
            auto entries = list_folder(folder.path);
            KV_TRY(entries);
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
        KV_TRY(entries);
        for (const DirEntry& entry : *entries) {
            // Tested inside a folder too, so the count stops exactly at the limit: with 19999
            // files counted and three more here, one is added and two are left out.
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

std::vector<DirEntry> result_root_rows(std::vector<DirEntry> root_rows, const ResultCount& count) {
    auto unsorted = std::ranges::find_if(root_rows, [](const DirEntry& row) {
        return row.is_dir && row.name == kUnsortedFindsFolder;
    });
    if (unsorted == root_rows.end()) return root_rows;
    // erase returns the place where the folder stood; the old iterator is invalid after it. Rows
    // a, .carving, b with finds x and y become a, x, y, b.
    const auto at = root_rows.erase(unsorted);
    root_rows.insert(at, count.unsorted.begin(), count.unsorted.end());
    return root_rows;
}

std::vector<std::uint64_t> category_counts(std::string_view mode, const ResultCount& count) {
    // The total comes first and the five lists follow in category order, because
    // post_scan_result_texts pairs them with names by position. The lists can add up to less than
    // the total.
    std::vector<std::uint64_t> counts = {count.files};
    if (mode != "carve") return counts;
    for (const auto& list : count.categories) counts.push_back(list.size());
    return counts;
}

// Finished or stopped, found or nothing, gives four messages. A message can be made again in
// another language, while the page title is a plain string fixed at this call.
ResultMessages result_messages(std::string_view mode, bool finished, std::uint64_t files,
                               std::uint64_t elapsed_seconds) {
    std::string method = scan_method_name(mode);
    if (finished) {
        const LocalText elapsed([elapsed_seconds] { return format_duration(elapsed_seconds); });
        return {files > 0 ? local_text("{0}，找到 {1} 个文件。{2}", elapsed, files, "")
                          : local_text("{0}，没有找到文件。可以试试“深度扫描”，它按文件类型逐块查找。", elapsed),
                format_translated("{0}完成", method)};
    }
    return {files > 0 ? local_text("扫描已停止，下面是已找到的 {0} 个文件。{1}", files, "")
                      : local_text("扫描已停止，没有找到文件。"),
            format_translated("{0}已停止", method)};
}

MaybeError end_scan_job(Worker& worker, bool completed, std::uint64_t elapsed_seconds) {
    ScanJob job = std::move(*worker.state.scan_job);
    // A moved-from optional still holds a value; without the reset, ready_source would go on
    // seeing a running scan.
    worker.state.scan_job.reset();
    if (job.mode == "partitions") return end_partition_search(worker, std::move(job), completed);
    // A deep scan stopped with nothing found returns to the disks page without its image being
    // attached. A stopped undelete has its image opened whatever its last count.
    if (job.mode == "carve" && !completed && job.last_count == 0) {
        worker.post(update::ShowDisksPage{});
        post_error(worker, local_text("扫描已停止，还没有找到文件。"));
        return std::nullopt;
    }
    worker.post(update::ShowScanFinishing{completed});
    return open_scan_results(worker, std::move(job), completed, elapsed_seconds);
}

MaybeError open_scan_results(Worker& worker, ScanJob job, bool completed,
                             std::uint64_t elapsed_seconds) {
    const ListingWait waiting(worker);
    auto opened = attach_and_list(worker, job);
    if (!opened) {
        opening_failed(worker, std::move(job), completed, elapsed_seconds, opened.error());
        return std::nullopt;
    }
    WorkerState& state = worker.state;
    const ResultCount& count = opened->count;
    state.result_file = job.local_image;
    // Built before the category lists are moved into the listing further down, since
    // category_counts reads their sizes.
    ScanResultFacts facts{job.mode,    job.label,   job.local_image,
                          count.files, count.bytes, category_counts(job.mode, count),
                          completed};
    // An elapsed time of 0 is taken as not given and is measured from the job's start instead.
    const std::uint64_t seconds =
        elapsed_seconds != 0 ? elapsed_seconds : whole_seconds_since(worker, job.started);
    const std::string elapsed_text = format_duration(seconds);
    ResultMessages texts = result_messages(job.mode, completed, count.files, seconds);
    log_line("result: {} {} files in {}{}", job.mode, count.files, elapsed_text,
             completed ? "" : " (stopped)");
    post_scan_result_texts(worker, facts);

    Listing listing = std::move(opened->listing);
    listing.source_name = job.label;
    listing.saved = true;
    listing.scan_result = std::move(facts);
    // Entry 0 of category_rows stands for the whole result and entries 1 to 5 for the categories,
    // in the order of category_counts. Entry 0 stays empty unless there are unsorted finds.
    if (job.mode == "carve") {
        // A stopped scan's unsorted finds stand in the root view; the folder view keeps them.
        listing.category_rows.assign(1, {});
        if (!opened->count.unsorted.empty()) {
            listing.rows = result_root_rows(std::move(listing.rows), opened->count);
            listing.category_rows[0] = listing.rows;
        }
        for (auto& rows : opened->count.categories) listing.category_rows.push_back(std::move(rows));
    }
    state.listing = std::move(listing);
    post_listing_with_summary(worker, texts.message);
    return std::nullopt;
}

// Needs nothing but the facts. The 0 passed below as the elapsed time has no effect, since only
// the page title is used and it does not contain the time.
void post_scan_result_texts(Worker& worker, const ScanResultFacts& facts) {
    post_result_header(worker, result_title(facts.mode, facts.label), facts.label,
                       fmt::format("{} · {}", facts.files, format_size(facts.bytes)), facts.image);
    worker.post(update::ShowStatusLine{
        ui_text(result_messages(facts.mode, facts.completed, facts.files, 0).page_title)});
    update::ShowFoundItems items;
    for (std::size_t i = 0; i < facts.category_counts.size(); ++i)
        items.items.push_back(
            {ui_tr(kResultCategoryNames[i]),
             static_cast<int>(std::min<std::uint64_t>(facts.category_counts[i], INT32_MAX))});
    worker.post(std::move(items));
}

MaybeError retry_results_opening(Worker& worker) {
    worker.post(update::ClearError{});
    worker.state.shown_notice = nullptr;
    // Taking the result also empties the state, so a second call finds nothing to open and ends
    // early. If the opening fails again, opening_failed puts the job back.
    std::optional<UnopenedResult> kept = std::exchange(worker.state.unopened_result, std::nullopt);
    if (!kept) return std::nullopt;
    worker.post(update::StartErrorAction{});
    return open_scan_results(worker, std::move(kept->job), kept->completed, kept->elapsed_seconds);
}

MaybeError go_to_crumb(Worker& worker, std::size_t index) {
    std::optional<Listing>& listing = worker.state.listing;
    if (!listing || index >= listing->crumbs.size()) return std::nullopt;
    // Copied rather than referred to, since showing another folder may replace the listing that
    // owns it.
    const Crumb crumb = listing->crumbs[index];
    if (!crumb.path.empty()) {
        // The trail is cut after the chosen crumb: index 1 of four crumbs keeps the first two.
        std::vector<Crumb> crumbs(listing->crumbs.begin(),
                                  listing->crumbs.begin() + static_cast<std::ptrdiff_t>(index + 1));
        return show_guest_folder(worker, crumb.path, std::move(crumbs), 0);
    }
    if (index != 0 || listing->volumes.empty() || listing->mount_target.empty()) return std::nullopt;
    // A first volume without a device marks a list that came from the partition search, which has
    // its own status text.
    const bool found = !listing->volumes.front().device.has_value();
    listing->status_line = found ? "分区查找结果" : "只读打开";
    worker.post(update::ShowStatusText{ui_tr(*listing->status_line)});
    show_volume_list(worker);
    return std::nullopt;
}

}  // namespace apps
