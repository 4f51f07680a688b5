// What the user works on and where its results go: the disk chosen in the list, a previous
// result image, the results folder; and how a source is brought up read-only in its rescue and
// turned into the volume list.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/disk_imaging.hpp"
#include "apps/recovery/worker/disk_list.hpp"
#include "apps/recovery/worker/kept_images.hpp"
#include "apps/recovery/worker/result_images.hpp"
#include "apps/recovery/worker/results_folder.hpp"
#include "apps/recovery/worker/scan_start.hpp"
#include "apps/recovery/worker/volume_rows.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/guest_replies.hpp"

namespace apps {
namespace {

namespace fs = std::filesystem;

bool folder_on_source_disk(const Worker& worker, std::string_view path) {
    std::string where(path);
    // Links resolved, so that a link into the source's volume is caught by its mount path.
    if (where.starts_with('/')) {
        std::error_code ec;
        auto canonical = fs::weakly_canonical(where, ec);
        if (!ec) where = canonical.string();
    }
    return folder_on_disk(where, qvwin::volume_disks_of_path(path), selected_disk_number(worker),
                          selected_disk_record(worker));
}

bool rescue_serves(const Worker& worker, std::string_view source) {
    const auto& rescue = worker.state.engine.rescue;
    return rescue && rescue->sources.size() == 1 && rescue->sources.front() == source;
}

// The label a result image was named after: its stem before "-{mode}-{time}".
std::string result_label_of(const fs::path& image) {
    std::string stem = image.stem().string();
    std::size_t last = stem.rfind('-');
    if (last == std::string::npos || last == 0) return stem;
    std::size_t mode = stem.rfind('-', last - 1);
    return mode == std::string::npos ? stem : stem.substr(0, mode);
}

// A disk image of the results folder, chosen with the results: it becomes a disk of the list and
// the disk chosen.
void choose_image_as_disk(Worker& worker, const std::string& image) {
    std::vector<std::string>& images = worker.state.image_files;
    if (std::ranges::find(images, image) == images.end()) images.push_back(image);
    const std::vector<DiskRow> rows = disk_card_rows(worker);
    auto row = std::ranges::find_if(rows, [&](const DiskRow& r) { return r.key == image; });
    if (row != rows.end()) select_disk(worker, static_cast<std::size_t>(row - rows.begin()));
}

// An image stopped part-way, chosen with the results: its disk is chosen and the imaging panel
// opens on it, where the pass continues from the map.
MaybeError continue_kept_image(Worker& worker, const PreviousResult& image) {
    const std::vector<DiskRow> rows = disk_card_rows(worker);
    auto row = std::ranges::find_if(rows, [&](const DiskRow& r) {
        return !image.disk_path.empty() && r.key == image.disk_path;
    });
    if (row == rows.end()) return local_text("接上 {0} 后，就能接着做这个镜像。", image.disk_name);
    select_disk(worker, static_cast<std::size_t>(row - rows.begin()));
    if (row->held_by_other_app || !tools_reach_selected_disk(worker)) return std::nullopt;
    if (MaybeError failed = serve_selected_disk(worker)) return failed;
    refresh_imaging_status(worker);
    worker.post(update::OpenImaging{});
    return std::nullopt;
}

}  // namespace

void select_disk(Worker& worker, std::size_t index) {
    auto rows = disk_card_rows(worker);
    if (index >= rows.size()) return;
    const DiskRow& row = rows[index];
    auto& state = worker.state;
    // A notice about another disk does not stay on this disk's page.
    if (state.shown_notice && state.notice_disk && *state.notice_disk != row.key) {
        worker.post(update::ClearError{});
        state.shown_notice = nullptr;
    }
    if (row.held_by_other_app) {
        std::string holder;
        for (const auto& disk : state.disks)
            if (disk.disk_path == row.key) {
                holder = disk.holder_name;
                break;
            }
        post_error(worker, local_text("这块盘正由 {0} 使用，请先在那个 App 里关闭它。", holder));
    }
    state.selected_disk = row.key;
    state.listing.reset();
    state.selected_result.reset();
    worker.post(update::ShowDisksPage{});
    if (state.results_choice && check_results_folder(worker, *state.results_choice)) {
        state.results_choice.reset();
        post_error(worker, local_text("之前选的结果文件夹在这块盘上，已改回默认位置。"));
    }
    update_disk_card(worker);
}

MaybeError select_result(Worker& worker, std::size_t index) {
    auto results = list_previous_results(worker);
    if (index >= results.size()) return std::nullopt;
    if (results[index].mode == kDiskImageMode) {
        choose_image_as_disk(worker, results[index].image_path);
        return std::nullopt;
    }
    if (results[index].mode == kUnfinishedImageMode) return continue_kept_image(worker, results[index]);
    auto folder = results_folder(worker);
    if (!folder) return local_text("没有可以存放结果的本地磁盘");
    auto& state = worker.state;
    state.preview_mounts.unmount_all(state.engine);
    forget_copy_report(worker);
    state.listing.reset();
    state.selected_result = index;
    worker.post(update::BeginBusy{});
    worker.state.shown_notice = nullptr;
    update_disk_card(worker);

    const PreviousResult& result = results[index];
    const fs::path image(result.image_path);
    if (!state.engine.rescue || !same_folder(state.engine.rescue->host_share_path, folder->path)) {
        // No rescue serves the results folder (the first opening after a start): one is brought
        // up on the result's own image, and the result then opens as a result, with its title,
        // its count and its categories, as it does once a rescue serves the folder.
        end_rescue(worker);
        const std::vector<std::string> sources{result.image_path};
        auto rescue = start_rescue(state.engine, sources, folder->path, false);
        if (!rescue)
            return local_text("没能打开 {0}：{1}", result.display_name, LocalText(rescue.error().message));
        if (auto failed = prepare_storage(worker)) {
            end_rescue(worker);
            return failed;
        }
    }
    ScanJob job;
    job.label = result_label_of(image);
    job.image_path = std::string(kGuestHostShare) + "/" + std::string(kResultsSubfolder) + "/" +
                     image.filename().string();
    job.local_image = result.image_path;
    job.mode = result.mode;
    job.started = job.last_poll = worker.now();
    job.last_count = 1;
    // A rescue brought up for a read-only opening has not mounted the results folder yet.
    if (auto share = guest_request(state.engine, qvproto::GuestOp::mountHostShare, {}); !share)
        return share.error();
    return open_scan_results(worker, std::move(job), true, 0);
}

std::optional<ResultsFolder> results_folder(const Worker& worker) {
    const auto disks = qvwin::list_physical_disks();
    if (const auto& choice = worker.state.results_choice) {
        ResultsFolder folder =
            chosen_results_folder(disks, *choice, qvwin::volume_disks_of_path(*choice));
        // A folder on no listed volume (a network share, a disk the list hides) is asked itself.
        if (folder.free_bytes == 0) folder.free_bytes = folder_free_bytes(folder.path);
        return folder;
    }
    return default_results_folder(disks, selected_disk_number(worker));
}

std::vector<PreviousResult> list_previous_results(const Worker& worker) {
    auto folder = results_folder(worker);
    if (!folder) return {};
    std::vector<ResultEntry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(folder->path) / kResultsSubfolder, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (auto entry = read_result_entry(it->path())) entries.push_back(std::move(*entry));
    }
    // Newest first by the time stamp in the name; equal stamps keep their folder order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ResultEntry& a, const ResultEntry& b) { return a.timestamp > b.timestamp; });
    std::vector<PreviousResult> results;
    for (auto& entry : entries)
        results.push_back({entry.path.string(), std::move(entry.display_name), std::move(entry.caption),
                           std::move(entry.mode), "", ""});
    // The folder's disk images follow its results, each once: one chosen as a disk is listed
    // among the disks only.
    const std::vector<std::string>& chosen = worker.state.image_files;
    for (const KeptImage& image :
         kept_disk_images(fs::path(folder->path) / kResultsSubfolder, worker.state.disks)) {
        if (std::ranges::find(chosen, image.image_path.string()) != chosen.end()) continue;
        results.push_back({image.image_path.string(), kept_image_title(image), kept_image_caption(image),
                           std::string(image.usable ? kDiskImageMode : kUnfinishedImageMode),
                           image.disk_path, image.disk_name});
    }
    return results;
}

MaybeError check_results_folder(const Worker& worker, std::string_view path) {
    if (folder_on_source_disk(worker, path))
        return local_text("结果不能放在正在恢复的这块盘上，请选另一块盘。");
    return std::nullopt;
}

const DiskRecord* selected_disk_record(const Worker& worker) {
    if (!worker.state.selected_disk) return nullptr;
    for (const auto& disk : worker.state.disks)
        if (disk.disk_path == *worker.state.selected_disk) return &disk;
    return nullptr;
}

std::optional<std::uint32_t> selected_disk_number(const Worker& worker) {
    const DiskRecord* disk = selected_disk_record(worker);
    return disk != nullptr ? disk_number_of(disk->bsd_name) : std::nullopt;
}

MaybeError prepare_storage(Worker& worker) {
    auto& engine = worker.state.engine;
    if (auto prepared = guest_request(engine, qvproto::GuestOp::prepareStorage, {{"policy", "readonly"}}); !prepared)
        return prepared.error();
    auto assembled = guest_request(engine, qvproto::GuestOp::assembleStorage,
                                   {{"policy", "readonly"},
                                    {"degraded", "1"},
                                    {"force", "0"},
                                    {"overlay", "0"},
                                    {"lvm", "1"},
                                    {"zfs", "1"},
                                    {"sources", "all"}});
    if (!assembled) return assembled.error();
    if (qvproto::text_map_get(reply_form(*assembled), qvproto::status_set::access_policy) != "readonly")
        return local_text("后台服务没有以只读方式接入这块盘，已停止。");
    return std::nullopt;
}

bool tools_reach_selected_disk(const Worker& worker) {
    const WorkerState& state = worker.state;
    const DiskRecord* disk = selected_disk_record(worker);
    if (disk == nullptr) return false;
    return rescue_serves(worker, disk->disk_path) ||
           (!state.listing && !state.scan_job && !state.imaging_job);
}

MaybeError serve_selected_disk(Worker& worker) {
    WorkerState& state = worker.state;
    const DiskRecord* disk = selected_disk_record(worker);
    if (disk == nullptr || rescue_serves(worker, disk->disk_path)) return std::nullopt;
    std::optional<ResultsFolder> folder = results_folder(worker);
    if (!folder) return local_text("没有可以存放结果的本地磁盘");
    if (MaybeError on_source = check_results_folder(worker, folder->path)) return on_source;
    // The engine ends the app's other rescue once this disk answers: a disk that cannot be
    // opened leaves the session on another disk as it was.
    const std::vector<std::string> sources{disk->disk_path};
    const std::string name = disk_display_name(*disk);
    auto started = start_rescue(state.engine, sources, folder->path, false);
    if (!started) {
        return rescue_refusal_text(failure_reason(started.error()), started.error().message, name);
    }
    forget_replaced_rescue(worker);
    if (MaybeError failed = prepare_storage(worker)) {
        end_rescue(worker);
        return failed;
    }
    update_disk_card(worker);
    return std::nullopt;
}

MaybeError open_disk_volumes(Worker& worker, const std::vector<StorageNode>& probe,
                             std::string_view device, std::string_view display_name,
                             std::string_view source_name) {
    auto volumes = describe_volume_items(find_block_device(probe, device));
    if (volumes.empty())
        return local_text("这块盘上没有认得出的文件系统（可能已格式化、已损坏或已加密）。可以试试“深度扫描”，它按文件类型找回。");
    const bool only_one = volumes.size() == 1;
    Listing listing;
    listing.volumes = std::move(volumes);
    listing.crumbs.push_back({std::string(display_name), ""});
    listing.source_name = source_name;
    listing.status_line = "只读打开";
    worker.state.listing = std::move(listing);
    worker.post(update::ShowVolumeListReady{});
    show_volume_list(worker);
    if (only_one) {
        if (auto failed = open_entry(worker, 0)) return failed;
    }
    update_disk_card(worker);
    return std::nullopt;
}

void show_volume_list(Worker& worker) {
    auto& listing = worker.state.listing;
    if (!listing) return;
    const std::string target = std::exchange(listing->mount_target, std::string());
    if (listing->crumbs.size() > 1) listing->crumbs.resize(1);
    listing->rows.clear();
    for (const VolumeRow& volume : listing->volumes) listing->rows.push_back(volume_list_entry(volume));
    listing->selection.clear();
    listing->focus.reset();
    listing->category = 0;

    const std::size_t count = listing->volumes.size();
    const LocalText message = count == 0 ? local_text("没有找到分区。深度扫描仍能按类型找回文件：点工具栏的“深度扫描”。")
                           : !listing->volumes.front().device
                               ? local_text("找到 {0} 个可能的分区。双击打开浏览（只读，不会改动分区表）。", count)
                               : local_text("这块盘上有 {0} 个卷。双击打开浏览（只读）。", count);

    worker.state.preview_mounts.unmount(worker.state.engine, target);
    post_result_header(worker, listing->crumbs.empty() ? "" : listing->crumbs.front().label,
                       listing->source_name, "", "");
    worker.post(update::ClearFoundItems{});
    post_listing_with_summary(worker, message);
}

}  // namespace apps
