/*
 * Checks a start request, brings the chosen source up in its rescue and hands the guest a job, or
 * opens the source's volumes read-only. ready_source does the part both roads share: checks on the
 * request, then the rescue, then a probe whose records go on to job_target or to the opening of
 * the volumes. start_scan then makes a result image under a free name, starts the job or follows
 * one already running, and stores the scan job in the worker state. An empty error means that
 * there is nothing to report.
 */
#include "apps/recovery/worker/scan_start.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/desktop_system.hpp"
#include "apps/common/desktop/local_time.hpp"
#include "apps/common/engine_client/engine_connection.hpp"
#include "apps/common/export/export_texts.hpp"
#include "apps/common/guest/file_types.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/result_images.hpp"
#include "apps/recovery/worker/results_folder.hpp"
#include "apps/recovery/worker/volume_rows.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvwin/base/win_error.hpp"

namespace apps {
namespace {

namespace fs = std::filesystem;

// Seconds ahead a new result image's name may be stamped when earlier ones are taken.
constexpr int kFreeNameTries = 60;

std::string text_of(std::string_view text) { return std::string(tr(text)); }

// The job device, mode and file types of a recover or search job, or the text that refuses it.
struct JobTarget {
    std::string device;
    // Empty except for a deep scan, where it carries the signatures of the chosen categories.
    std::string types;
};

// A deep scan and a partition search take the source device as it stands. Undelete wants a Windows
// volume and uses that volume's device; with no volumes found at all it is given the whole source,
// and it is refused only when volumes exist but none fits.
std::expected<JobTarget, std::string> job_target(int method, const std::array<bool, 5>& categories,
                                                 const std::vector<StorageNode>& probe,
                                                 const std::string& source_device) {
    if (method == kDeepScan)
        return JobTarget{source_device, deep_scan_signatures(categories[0], categories[1], categories[2],
                                                             categories[3], categories[4])};
    if (method != kRecoverDeleted) return JobTarget{source_device, ""};
    std::vector<VolumeItem> volumes = find_block_device(probe, source_device);
    if (auto volume = find_windows_volume(volumes)) return JobTarget{*volume, ""};
    if (volumes.empty()) return JobTarget{source_device, ""};
    // A volume the read-only opening lists keeps every name, folder and date of the files still
    // there, which a deep scan loses; only the deep scan finds deleted ones: both roads are named.
    const bool opens_read_only = !describe_volume_items(volumes).empty();
    if (only_apple_volumes(volumes))
        return std::unexpected(text_of(
            opens_read_only
                ? "APFS 和 HFS+ "
                  "不保留可读回的删除记录，找回误删用不了。还在的文件：用“打开浏览”只读打开，文件"
                  "名、文件夹和日期都在；已删除的文件：用“深度扫描”按类型找回。"
                : "APFS 和 HFS+ 不保留可读回的删除记录，找回误删用不了。请改用“深度扫描”。"));
    return std::unexpected(text_of(
        opens_read_only
            ? "这块盘上没有 FAT、exFAT 或 NTFS "
              "卷，找回误删用不了。还在的文件：用“打开浏览”只读打开，文件名、文件夹和日期都在；"
              "已删除的文件：用“深度扫描”按类型找回。"
            : "这块盘上没有 FAT、exFAT 或 NTFS 卷，找回误删用不了。请改用“深度扫描”。"));
}

// The kind of job the guest says is running, when it refused a start because one runs.
std::optional<qvproto::TextMap> running_job(Worker& worker, const EngineError& start_error) {
    // The status is asked for only when the refusal says that a job is running. A failed status
    // call, or a job that has ended since, gives none, and the caller falls back on the error of
    // the start.
    if (failure_reason(start_error) != qvproto::reason::kJobRunning) return std::nullopt;
    auto status = guest_request(worker.state.engine, qvproto::GuestOp::jobStatus, {});
    if (!status) return std::nullopt;
    qvproto::TextMap form = reply_form(*status);
    if (record_text(form, qvproto::job_status::state) != "running") return std::nullopt;
    return form;
}

}  // namespace

// The word goes to the guest in a recover job and picks branches in both the start and the
// results. A method other than the two tested counts as a partition search.
std::string_view scan_mode_of(int method) {
    if (method == kRecoverDeleted) return "undelete";
    if (method == kDeepScan) return "carve";
    return "partitions";
}

// Known reasons get a wording of their own; for others the engine's message is used as it came.
LocalText rescue_refusal_text(std::string_view reason, std::string_view message, std::string_view disk_name) {
    if (reason == qvproto::reason::kDiskNoAnswer)
        return local_text("{0} 没有响应，现在打不开。请把它拔下来重新接上，或换一个 USB 接口、换一根数据线再试。",
                      disk_name);
    if (reason == qvproto::reason::kWorkspaceOnSource)
        return local_text("结果不能放在正在恢复的这块盘上，请选另一块盘。");
    if (reason == qvproto::reason::kNotReady)
        return local_text("这块盘仍未就绪（Windows 错误 21）。若开启了硬件密码保护，请先用官方软件解锁；"
                      "否则请换一个 USB 接口或数据线再试。");
    if (reason == qvproto::reason::kRescueSlotsTaken)
        return local_text("这台电脑上正在进行的恢复已经占满了位置（每位用户同时只能进行一次恢复）。请先结束正在进行的恢复，再试一次。");
    // The engine writes its own texts in Chinese: they are read in the window's language.
    return LocalText(std::string(message));
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    std::filesystem::path ca = std::filesystem::weakly_canonical(a, ec);
    if (ec) ca = a.lexically_normal();
    std::filesystem::path cb = std::filesystem::weakly_canonical(b, ec);
    if (ec) cb = b.lexically_normal();
    // A trailing separator leaves an empty last piece; it names the same folder.
    if (!ca.has_filename()) ca = ca.parent_path();
    if (!cb.has_filename()) cb = cb.parent_path();
    return ca == cb;
}

// The match is exact: a single source under the same name, with the same results folder. Otherwise
// ready_source starts a new rescue.
bool same_rescue(const std::optional<qvproto::RescueRecord>& rescue, std::string_view source,
                 const std::filesystem::path& results_folder) {
    return rescue && rescue->sources.size() == 1 && rescue->sources.front() == source &&
           same_folder(rescue->host_share_path, results_folder);
}

std::string source_label(const std::optional<std::string>& display_name, std::string_view source) {
    if (display_name) return *display_name;
    std::string name = std::filesystem::path(source).filename().string();
    if (!name.empty()) return name;
    return std::string(tr("磁盘镜像"));
}

// A source without a disk record is measured as a file. If that fails the size is 0, and
// scan_detail_text then gives no space warning.
std::uint64_t source_size(const qvproto::DiskRecord* disk, std::string_view source) {
    if (disk != nullptr) return disk->size_bytes;
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(source, ec);
    return ec ? 0 : size;
}

// A partition search covers the source from 0 over its whole length and names no image. A recover
// job names the image by its guest path and leaves source_bytes unused.
GuestFields scan_job_fields(std::string_view mode, std::string_view device,
                            std::string_view guest_image, std::string_view types,
                            std::uint64_t source_bytes) {
    if (mode == "partitions")
        return {{"kind", "signature_scan"},
                {"device", std::string(device)},
                {"start", "0"},
                {"length", std::to_string(source_bytes)}};
    return {{"kind", "recover"},
            {"mode", std::string(mode)},
            {"device", std::string(device)},
            {"image", std::string(guest_image)},
            {"types", std::string(types)}};
}

std::string scan_status_text(std::string_view mode, std::string_view label) {
    if (mode == "undelete") return format_translated("正在找回 {0} 上误删的文件…", label);
    if (mode == "carve") return format_translated("正在深度扫描 {0}…", label);
    return format_translated("正在查找 {0} 上丢失的分区…", label);
}

std::string scan_detail_text(std::string_view mode, const std::array<bool, 5>& categories,
                             std::string_view label, std::string_view results_folder,
                             std::optional<std::uint64_t> free_bytes, std::uint64_t source_bytes) {
    // The order must match the categories array, as both are read with the same index.
    static constexpr std::array<std::string_view, 5> kCategoryNames = {"照片", "视频", "音乐", "文档",
                                                                      "压缩包"};
    std::string detail;
    if (mode == "carve") {
        std::string chosen;
        for (std::size_t i = 0; i < categories.size(); ++i) {
            if (!categories[i]) continue;
            if (!chosen.empty()) chosen += tr("、");
            chosen += tr(kCategoryNames[i]);
        }
        detail = format_translated("要找：{0} · 只读读取 {1}，结果写到 {2}", chosen, label, results_folder);
    } else {
        detail = format_translated("只读读取 {0}，结果写到 {1}", label, results_folder);
    }
    // Warns only when the free space is known, above 0 and below the source's size: 100 GB free
    // for a 500 GB disk warns, 600 GB does not. A partition search writes no result image, so it
    // gets no warning.
    if (mode != "partitions" && free_bytes && *free_bytes > 0 && *free_bytes < source_bytes)
        detail += format_translated(
            "。注意：结果所在的磁盘只剩 {0}，比这块盘（{1}）小，找到的文件多时可能放不下；快满时扫描会停下，"
            "已经找到的文件保留。下次可以在磁盘卡片的“结果放在 · 选择…”换一个空间更大的文件夹。",
            format_size(*free_bytes), format_size(source_bytes));
    return detail;
}

namespace {

// The chosen source brought up in its rescue and probed, ready for a scan or the read-only opening.
struct ReadySource {
    ResultsFolder folder;
    std::vector<StorageNode> probe;
    std::string device;  // the source as the guest names it
    std::string label;
    std::uint64_t bytes = 0;
};

// The source made ready; otherwise what the start ends with: an error, or none when a scan runs
// already or the start waits for the user's answer.
std::expected<ReadySource, MaybeError> ready_source(Worker& worker, int method,
                                                    const std::array<bool, 5>& categories, bool force) {
    WorkerState& state = worker.state;
    if (state.scan_job) {
        worker.post(update::EndBusy{});
        return std::unexpected(std::nullopt);
    }
    if (!state.selected_disk) return std::unexpected(local_text("先在左边选一块磁盘"));
    if (state.imaging_job) return std::unexpected(local_text("正在做镜像：先在“镜像”里暂停，再开始扫描。"));
    if (method == kDeepScan && std::ranges::none_of(categories, [](bool on) { return on; }))
        return std::unexpected(local_text("深度扫描至少要选一种文件类型"));
    std::optional<ResultsFolder> folder = results_folder(worker);
    if (!folder) return std::unexpected(local_text("没有可以存放结果的本地磁盘"));
    if (MaybeError on_source = check_results_folder(worker, folder->path)) return std::unexpected(on_source);
    // Room matters only to the two methods that write a result image; a partition search and the
    // read-only opening go on without this check.
    if (method == kRecoverDeleted || method == kDeepScan) {
        const std::uint64_t source_bytes = source_size(selected_disk_record(worker), *state.selected_disk);
        if (auto no_room = scan_room_refusal(folder->free_bytes, source_bytes)) return std::unexpected(*no_room);
    }
    const fs::path results_sub = fs::path(folder->path) / kResultsSubfolder;
    std::error_code ec;
    fs::create_directories(results_sub, ec);
    if (ec) return std::unexpected(local_text("不能在 {0} 建立结果文件夹：{1}", folder->path, ec.message()));
    worker.post(update::BeginBusy{});
    worker.state.shown_notice = nullptr;

    const std::string source = *state.selected_disk;
    // A rescue already up for this very source and folder is used again, which skips both the
    // start and the storage preparation.
    if (!same_rescue(state.engine.rescue, source, folder->path)) {
        // The engine ends the app's other rescue once this source answers: a disk that cannot
        // be opened leaves the session on another disk as it was.
        const std::vector<std::string> sources = {source};
        auto rescue = apps::start_rescue(state.engine, sources, folder->path, force);
        if (rescue) forget_replaced_rescue(worker);
        if (!rescue) {
            const std::string reason = failure_reason(rescue.error());
            if (reason == qvproto::reason::kVolumeInUse) {
                // The start is put aside with its method and categories while the user is asked
                // about releasing the disk; the empty error tells the caller that there is nothing
                // to show.
                state.pending_start = PendingStart{method, categories};
                std::string volume =
                    qvproto::text_map_get(rescue.error().fields, qvproto::reason::kVolumeField).value_or("");
                const std::string letter = volume_letter_text(qvwin::list_physical_disks(), volume);
                worker.post(update::AskReleaseDisk{ui_text(letter)});
                return std::unexpected(std::nullopt);
            }
            const DiskRecord* disk = selected_disk_record(worker);
            return std::unexpected(rescue_refusal_text(reason, rescue.error().message,
                                                       disk ? disk_display_name(*disk) : source));
        }
        // Storage is prepared only right after a new rescue starts. If the rescue were left up
        // after a failure, the next start would find it matching in same_rescue and go on without
        // prepared storage.
        if (MaybeError failed = prepare_storage(worker)) {
            end_rescue(worker);
            return std::unexpected(failed);
        }
    }
    // What belongs to the previous result is dropped only now, so a start refused by the checks or
    // by the engine above leaves it in place.
    state.preview_mounts.unmount_all(state.engine);
    state.listing.reset();
    state.unopened_result.reset();
    state.open_after_stop.reset();
    state.selected_result.reset();

    auto probe_reply = guest_request(state.engine, qvproto::GuestOp::probeStorage, {});
    if (!probe_reply) return std::unexpected(LocalText(probe_reply.error()));
    std::vector<StorageNode> probe = parse_guest_records(reply_body(*probe_reply));
    std::optional<std::string> source_device = partition_device_path(probe);
    if (!source_device) return std::unexpected(local_text("后台服务里找不到这块盘"));

    const DiskRecord* disk = selected_disk_record(worker);
    const std::string label = result_label(
        source_label(disk ? std::optional(disk_display_name(*disk)) : std::nullopt, source));
    const std::uint64_t source_bytes = source_size(disk, source);
    return ReadySource{std::move(*folder), std::move(probe), std::move(*source_device), label, source_bytes};
}

}  // namespace

// kOpenReadOnly passes by the category and room checks of ready_source, so the empty categories
// are never tested. No job is started and no result image is made.
MaybeError open_read_only(Worker& worker, bool force) {
    auto source = ready_source(worker, kOpenReadOnly, {}, force);
    if (!source) return source.error();
    return open_disk_volumes(worker, source->probe, source->device, source->label, source->label);
}

MaybeError start_scan(Worker& worker, int method, const std::array<bool, 5>& categories,
                      bool force) {
    auto source = ready_source(worker, method, categories, force);
    if (!source) return source.error();
    WorkerState& state = worker.state;
    const std::vector<StorageNode>& probe = source->probe;
    const ResultsFolder& folder = source->folder;
    const fs::path results_sub = fs::path(folder.path) / kResultsSubfolder;
    const std::string& label = source->label;
    const std::uint64_t source_bytes = source->bytes;

    // Settled before the image is created, so a method the source cannot serve is refused without
    // leaving an empty file behind.
    auto target = job_target(method, categories, probe, source->device);
    if (!target) return target.error();
    const std::string mode(scan_mode_of(method));
    // The guest reaches the results folder through this share, so it is mounted before the job
    // starts.
    if (auto share = guest_request(state.engine, qvproto::GuestOp::mountHostShare, {}); !share) return share.error();
    // Names carry the second they were made in; a scan started again within that second (or
    // while the last one still runs) takes the next free second rather than meet its image.
    std::string image_name;
    // The same file has two names: this is the host's path, and guest_image is the guest's path
    // through the share.
    std::string local_image;
    bool image_made = false;
    // Each turn stamps the name one second further ahead. If the names for 10:00:05 and 10:00:06
    // are taken, the third turn tries 10:00:07. At 60 seconds ahead a taken name ends the loop
    // like other failures, which are logged but do not stop the scan.
    for (int ahead = 0;; ++ahead) {
        image_name = result_image_name(label, mode, local_timestamp(ahead));
        local_image = (results_sub / image_name).string();
        if (mode == "partitions") break;
        auto made = create_sparse_file(local_image);
        // Remembered so that the file is removed later only if this call made it.
        image_made = made.has_value();
        if (made) break;
        if (made.error() == qvwin::kErrorAlreadyExists && ahead < kFreeNameTries) continue;
        log_line("{} could not be made sparse: {} (the image takes its full size)", local_image,
                 qvwin::win_error_message(made.error()));
        break;
    }
    std::string guest_image = fmt::format("{}/{}/{}", kGuestHostShare, kResultsSubfolder, image_name);
    auto started = guest_step(state.engine, qvproto::GuestOp::startJob,
                              scan_job_fields(mode, target->device, guest_image, target->types,
                                              source_bytes));
    if (!started) {
        // A job left running in this rescue (the same kind of work) is followed, not refused.
        std::optional<qvproto::TextMap> running = running_job(worker, started.error());
        const std::string_view wanted = mode == "partitions" ? "signature_scan" : "recover";
        if (!running || record_text(*running, qvproto::job_status::kind) != wanted) return started.error().message;
        const std::string detail(record_text(*running, qvproto::job_status::detail));
        // The guest names the running job's image: it is followed only when that is one plain
        // file of the results folder, so the local path built from it stays there.
        const std::string results_prefix = fmt::format("{}/{}/", kGuestHostShare, kResultsSubfolder);
        // A path without the prefix is kept whole here and refused by the test below. After the
        // prefix, a.img is accepted, while sub/a.img, an empty rest and .. are not.
        const std::string_view image_file = std::string_view(detail).substr(
            detail.starts_with(results_prefix) ? results_prefix.size() : 0);
        if (mode != "partitions" &&
            (!detail.starts_with(results_prefix) || image_file.empty() ||
             image_file.find('/') != std::string_view::npos || image_file == "." ||
             image_file == ".." || !path_pieces_without_dots(detail)))
            return started.error().message;
        log_line("adopting the running {} job on {}", wanted, detail);
        // If the running job already writes to the name chosen here, nothing has to change.
        // Otherwise both paths switch to its image, and the file made above is removed first,
        // while local_image still names it.
        if (mode != "partitions" && detail != guest_image) {
            std::error_code gone;
            if (image_made) fs::remove(local_image, gone);  // made for the refused start; empty
            guest_image = record_text(*running, qvproto::job_status::detail);
            local_image = (results_sub / fs::path(guest_image).filename()).string();
        }
    }

    ScanJob job;
    job.label = label;
    job.image_path = guest_image;
    job.local_image = local_image;
    // For a followed job this is the moment it was adopted, so time measured from here leaves out
    // what ran before.
    job.started = worker.now();
    // Set back so that the last poll already counts as five seconds old when the job is first
    // looked at.
    job.last_poll = job.started - std::chrono::seconds(5);
    job.mode = mode;
    job.source_bytes = source_bytes;
    // Asked again for the free space of this moment; without an answer the subtitle leaves its
    // space warning out.
    std::optional<ResultsFolder> room = results_folder(worker);
    // Both functions hold copies of what they use, since source ends with this call while the job
    // lives on in the worker state.
    job.title = [mode, label] { return scan_status_text(mode, label); };
    job.subtitle = [mode, categories, label, path = folder.path,
                    free = room ? std::optional(room->free_bytes) : std::nullopt, source_bytes] {
        return scan_detail_text(mode, categories, label, path, free, source_bytes);
    };
    // The texts come from the job's own functions, so they are posted before the job is moved into
    // the state.
    worker.post(update::StartScanPage{ui_text(job.title()), ui_text(job.subtitle())});
    state.scan_job = std::move(job);
    update_disk_card(worker);
    return std::nullopt;
}

}  // namespace apps
