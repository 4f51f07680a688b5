/*
 * Copies the disk a rescue serves into an image file by way of a job in the guest, and tells the
 * panel how far the copy has got. imaging_names settles which two files belong to the disk; the
 * map file among them then drives the rest, giving the figures, the next preset, the status text
 * and whether the image can replace the disk. start_imaging sets state.imaging_job, and both it
 * and use_image do nothing while that or state.scan_job is set. Pausing only asks the guest to
 * cancel and leaves the job record in place.
 */
#include "apps/recovery/worker/disk_imaging.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/desktop_system.hpp"
#include "apps/common/guest/export_record.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/text/names.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/disk_wait.hpp"
#include "apps/recovery/worker/result_images.hpp"
#include "apps/recovery/worker/scan_start.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvwin/base/win_error.hpp"

namespace apps {
namespace {

namespace fs = std::filesystem;

std::string disk_name_of(const DiskRecord* disk) { return disk ? disk_display_name(*disk) : ""; }

// A sum past 64 bits is pinned at the maximum instead of wrapping round to a small number, which
// would make an extent or a total look tiny.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The disk the rescue serves, which imaging copies; not the one selected on the disk page.
const DiskRecord* imaged_disk_record(const Worker& worker) {
    // Only the first source is looked up. The pointer returned leads into worker.state.disks, so
    // it holds only until that list is replaced.
    const auto& rescue = worker.state.engine.rescue;
    if (!rescue || rescue->sources.empty()) return nullptr;
    for (const DiskRecord& disk : worker.state.disks) {
        if (ascii_iequals(disk.disk_path, rescue->sources.front())) return &disk;
    }
    return nullptr;
}

// An image the next scans can read in place of the disk: present, with a usable map.
bool usable_image(const std::optional<ImagingNames>& names, const std::optional<ImagingMap>& map) {
    // With the error_code form a path that cannot be examined counts as absent instead of
    // throwing.
    std::error_code ec;
    return names && fs::exists(names->image_path, ec) && map && image_map_usable(*map);
}

// The stem of an earlier image and map of the disk in `folder`: the disk's name may have changed
// since (a volume label no longer read, another disk number), its identity has not. The newest
// map wins if there are several.
std::optional<std::string> earlier_imaging_stem(const fs::path& folder, const DiskRecord& disk) {
    // Must stay the same tail that imaging_file_stem appends, or files made under an earlier name
    // are no longer found.
    const std::string ending = "-" + export_source_id(disk) + "-image";
    std::optional<std::string> found;
    fs::file_time_type found_time;
    std::error_code ec;
    // A folder that cannot be opened or read further ends the loop without throwing, and whatever
    // was found up to then is returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& map_file = it->path();
        if (map_file.extension() != ".map") continue;
        std::string stem = map_file.stem().string();
        if (!stem.ends_with(ending)) continue;
        std::error_code image_ec;
        fs::path image = map_file;
        image.replace_extension(".img");
        // A map whose image is gone is passed over, since carrying on from it would count areas as
        // copied that no file holds.
        if (!fs::is_regular_file(image, image_ec)) continue;
        const fs::file_time_type written = fs::last_write_time(map_file, image_ec);
        // The error is tested first because the time means nothing after a failure. Of two maps
        // with equal times the one met first stays.
        if (image_ec || (found && written <= found_time)) continue;
        found = std::move(stem);
        found_time = written;
    }
    return found;
}

}  // namespace

// Areas a pass gave up on in large reads (as when the disk dropped out) were never truly tried.
bool image_map_usable(const ImagingMap& map) {
    // all_of is true for an empty range, so a map without blocks has to be turned down separately.
    // Beyond that, a single block in another state than these two makes the image unusable.
    return !map.blocks.empty() && std::ranges::all_of(map.blocks, [](const ImagingBlock& block) {
        return block.state == ImagingBlockState::Finished ||
               block.state == ImagingBlockState::BadSector;
    });
}

bool is_physical_disk_path(std::string_view path) {
    constexpr std::string_view prefix = "\\\\.\\physicaldrive";
    // The path must be longer than the prefix, so a drive path with no number is turned down here.
    if (path.size() <= prefix.size() || !ascii_iequals(path.substr(0, prefix.size()), prefix))
        return false;
    std::string_view number = path.substr(prefix.size());
    // from_chars does not take a leading plus sign, so one is removed by hand; a second one makes
    // the parse fail.
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The end check turns down trailing characters, as in "1a", and the error code turns down a
    // value too large for 32 bits, such as 4294967296.
    return !number.empty() && ec == std::errc() && end == number.data() + number.size();
}

std::string imaging_file_stem(std::string_view display_name, const qvproto::DiskRecord& disk) {
    std::string name = safe_file_name(display_name);
    for (char& c : name) {
        if (c == ' ') c = '-';
    }
    // The identity and "-image" come last because earlier_imaging_stem searches by that ending,
    // whatever display name stands before it. If safe_file_name leaves "My Disk" as it is and the
    // identity is X, the stem is "My-Disk-X-image".
    return name + "-" + export_source_id(disk) + "-image";
}

ImagingFigures imaging_figures(const ImagingMap& map) {
    ImagingFigures figures;
    if (map.blocks.empty()) return figures;
    // Relies on the blocks being in order of position: the end of the last one is taken as the end
    // of the whole map.
    figures.extent = saturating_add(map.blocks.back().position, map.blocks.back().size);
    figures.complete = true;
    for (const ImagingBlock& block : map.blocks) {
        // Example: 700 bytes finished, 100 in a bad sector and 200 in some other state give copied
        // 700, unreadable 100, extent 1000 and a fraction of 0.7. A bad sector also clears
        // complete, so an image can be usable without being complete.
        if (block.state == ImagingBlockState::Finished)
            figures.copied = saturating_add(figures.copied, block.size);
        else
            figures.complete = false;
        if (block.state == ImagingBlockState::BadSector)
            figures.unreadable = saturating_add(figures.unreadable, block.size);
    }
    // With an extent of 0 the fraction keeps its default of 0 and the division is skipped.
    if (figures.extent != 0)
        figures.copied_fraction =
            static_cast<float>(static_cast<double>(figures.copied) / static_cast<double>(figures.extent));
    return figures;
}

std::string imaging_status_text(bool has_names, const std::optional<ImagingMap>& map,
                                std::uint64_t disk_size, bool disk_served) {
    // The cases narrow in order: no files to name, then no map yet, where only the disk's size can
    // be told, then the figures of the map.
    if (!has_names && !disk_served)
        return std::string(
            tr("这块盘已断开，或后台服务已停止：重新接上并打开这块盘，就能接着做镜像"));
    if (!has_names) return std::string(tr("磁盘镜像文件，或结果文件夹换过：不能在这里做镜像"));
    if (!map) return format_translated("{0} · 还没有镜像", format_size(disk_size));
    ImagingFigures figures = imaging_figures(*map);
    std::string text = format_translated(
        "已复制 {0} / {1}（{2}%）", format_size(figures.copied), format_size(figures.extent),
        fmt::format("{:.1f}", static_cast<double>(figures.copied_fraction) * 100.0));
    if (figures.unreadable != 0)
        text += format_translated(" · {0} 读不出", format_size(figures.unreadable));
    // Decided by the blocks, not the percentage: 99.96 is already printed as 100.0 while an area
    // is still open.
    if (figures.complete) text += tr(" · 已完成");
    return text;
}

std::string imaging_action_label(bool has_names, const std::optional<ImagingMap>& map) {
    if (!has_names) return "";
    // start_imaging asks next_imaging_preset as well, so the label names the pass that a press
    // would start. Any preset other than "fast" is labelled as the fine pass.
    std::optional<std::string> preset = next_imaging_preset(map);
    if (!preset) return std::string(tr("镜像已完成"));
    if (*preset == "fast")
        return std::string(map ? tr("继续镜像（快速复制）") : tr("开始镜像（快速复制）"));
    return std::string(tr("精细复制（重试读不出的区域）"));
}

std::string imaging_failure_text(std::string_view exit_code, std::string_view last_log_line,
                                 std::uint64_t results_room) {
    // Less room than one of the tool's copy blocks: the image could not grow.
    constexpr std::uint64_t kTooLittleRoom = 1 << 20;
    // Either sign is enough: less than 1 MiB (1,048,576 bytes) left, or the tool's last log line
    // naming the full disk.
    if (results_room < kTooLittleRoom ||
        last_log_line.find("No space left") != std::string_view::npos)
        return std::string(tr("结果文件夹所在的磁盘已满，镜像已停止。腾出空间后可以接着做镜像。"));
    return format_translated(
        "镜像失败（{0}）：{1}", exit_code,
        last_log_line.empty() ? std::string(tr("没有说明原因")) : std::string(last_log_line));
}

std::optional<ImagingNames> imaging_names(const Worker& worker) {
    const auto& rescue = worker.state.engine.rescue;
    if (!rescue || rescue->sources.empty() || !is_physical_disk_path(rescue->sources.front()))
        return std::nullopt;
    std::optional<ResultsFolder> folder = results_folder(worker);
    // The guest writes through the rescue's share, so names in a different folder would point at
    // files the pass does not touch.
    if (!folder || !same_folder(folder->path, rescue->host_share_path)) return std::nullopt;
    const std::string& source = rescue->sources.front();
    for (const DiskRecord& disk : worker.state.disks) {
        if (!ascii_iequals(disk.disk_path, source)) continue;
        std::string display = disk_display_name(disk);
        if (display.empty()) return std::nullopt;
        ImagingNames names;
        names.name = imaging_file_stem(display, disk);
        const fs::path sub = fs::path(folder->path) / kResultsSubfolder;
        std::error_code ec;
        // One file of the pair under the present name is enough to keep that name; an earlier one
        // is looked for only when both are absent.
        if (!fs::exists(sub / (names.name + ".map"), ec) && !fs::exists(sub / (names.name + ".img"), ec)) {
            if (std::optional<std::string> earlier = earlier_imaging_stem(sub, disk))
                names.name = std::move(*earlier);
        }
        // The ending is appended to the string, not set with replace_extension, which would cut a
        // name at a dot inside it.
        names.image_path = sub / (names.name + ".img");
        names.map_path = sub / (names.name + ".map");
        return names;
    }
    return std::nullopt;
}

std::optional<ImagingMap> read_imaging_map(const Worker& worker) {
    std::optional<ImagingNames> names = imaging_names(worker);
    // The caller gets the same empty result for a disk without names as for a map file that yields
    // no map.
    if (!names) return std::nullopt;
    return read_imaging_map_file(names->map_path);
}

void refresh_imaging_status(Worker& worker) {
    WorkerState& state = worker.state;
    const DiskRecord* disk = imaged_disk_record(worker);
    const std::uint64_t disk_size = disk ? disk->size_bytes : 0;
    std::optional<ImagingNames> names = imaging_names(worker);
    std::optional<ImagingMap> map = names ? read_imaging_map_file(names->map_path) : std::nullopt;
    // During a pass, a read that yields no map falls back on the last one that did, so the panel
    // does not jump back to saying there is no image. The path check keeps the job's map from
    // being shown for another disk.
    if (state.imaging_job && names && names->map_path == state.imaging_job->map_file) {
        if (map)
            state.imaging_job->last_whole_map = map;
        else
            map = state.imaging_job->last_whole_map;
    }
    std::optional<std::string> preset = next_imaging_preset(map);
    update::ShowImaging status;
    status.disk = ui_text(disk_name_of(disk));
    status.status = ui_text(imaging_status_text(names.has_value(), map, disk_size,
                                                state.engine.rescue && disk != nullptr));
    status.fraction = map ? imaging_figures(*map).copied_fraction : 0.0;
    status.has_image = map.has_value();
    status.action = ui_text(imaging_action_label(names.has_value(), map));
    status.running = state.imaging_job.has_value();
    if (state.imaging_job) {
        // A pass whose reads the disk leaves unanswered says so in place of its running line.
        std::optional<std::string> waiting = disk_wait_line(state.imaging_job->disk_silent);
        status.disk_waiting = waiting.has_value();
        status.running_text = ui_text(
            waiting ? *waiting
                    : format_translated("正在镜像 {0} · 已用 {1}", state.imaging_job->disk_name,
                                        format_duration(whole_seconds_since(worker, state.imaging_job->started))));
    }
    // A running pass does not clear can_start; status.running tells of it, and start_imaging does
    // nothing in that case.
    status.can_start = preset && names && !state.scan_job;
    status.can_use = !state.imaging_job && !state.scan_job && usable_image(names, map);
    worker.post(std::move(status));
}

MaybeError start_imaging(Worker& worker) {
    WorkerState& state = worker.state;
    // Returns without an error, so a second press during a pass or a scan is silently ignored.
    if (state.imaging_job || state.scan_job) return std::nullopt;
    std::optional<ImagingNames> names = imaging_names(worker);
    if (!names) return local_text("这块盘不能在这里做镜像");
    const std::optional<ImagingMap> map = read_imaging_map_file(names->map_path);
    std::optional<std::string> preset = next_imaging_preset(map);
    if (!preset) return local_text("这块盘的镜像已经完成");
    const DiskRecord* disk = imaged_disk_record(worker);
    const std::uint64_t disk_size = disk ? disk->size_bytes : 0;
    std::error_code ec;
    // Only a new image needs the room check and the sparse file. One already there is carried on
    // with, and its free space was partly used up by the copy itself.
    if (!fs::exists(names->image_path, ec)) {
        std::optional<ResultsFolder> folder = results_folder(worker);
        if (!folder) return local_text("没有可以存放结果的本地磁盘");
        // 0 means the folder's volume was not found: its room is not known, so it is not held
        // against the start (the scan start reads it the same way).
        if (folder->free_bytes != 0 && folder->free_bytes < disk_size)
            return local_text("结果文件夹所在的磁盘空间不够：镜像需要 {0}，只剩 {1}。",
                                     ByteSize{disk_size}, ByteSize{folder->free_bytes});
        // A failure is logged but does not stop the start, because the copy does not depend on the
        // file being sparse.
        if (auto made = create_sparse_file(names->image_path.string()); !made)
            log_line("{} could not be made sparse: {} (the image takes its full size)",
                     names->image_path, qvwin::win_error_message(made.error()));
    }
    // Must come before the job starts: the image and the map are both given to the guest as paths
    // under this share.
    if (auto share = guest_request(state.engine, qvproto::GuestOp::mountHostShare, {}); !share) return share.error();
    const std::string guest_folder = fmt::format("{}/{}", kGuestHostShare, kResultsSubfolder);
    // The two file names repeat those in names, so that the map the guest writes is the one the
    // host reads back for the panel. try_again is "1" only when there is a map and it shows an
    // interrupted fast pass.
    auto started = guest_step(state.engine, qvproto::GuestOp::startJob,
                              {{"kind", "ddrescue"},
                               {"device", "/dev/nbd0"},
                               {"image", guest_folder + "/" + names->name + ".img"},
                               {"mapfile", guest_folder + "/" + names->name + ".map"},
                               {"preset", *preset},
                               {"reverse", "0"},
                               {"direct", "1"},
                               {"try_again", map && imaging_fast_pass_interrupted(*map) ? "1" : "0"}});
    if (!started) {
        // A pass still running from before (a worker that lost track of it) is followed again.
        auto status = guest_request(state.engine, qvproto::GuestOp::jobStatus, {});
        // If the status request fails too, the form stays empty, the test below is false and the
        // error of the start is the one reported.
        qvproto::TextMap form = status ? reply_form(*status) : qvproto::TextMap();
        // All four must hold. A job of another kind, or a pass writing a different image, is not
        // adopted, and the refusal goes back to the caller.
        const bool ours = failure_reason(started.error()) == qvproto::reason::kJobRunning &&
                          record_text(form, qvproto::job_status::state) == "running" &&
                          record_text(form, qvproto::job_status::kind) == "ddrescue" &&
                          record_text(form, qvproto::job_status::detail) ==
                              guest_folder + "/" + names->name + ".img";
        if (!ours) return started.error().message;
        log_line("adopting the running imaging pass of {}", names->image_path);
    }
    log_line("imaging -> {} ({}{})", names->image_path, *preset,
             map && imaging_fast_pass_interrupted(*map) ? ", again over what a cut-off pass gave up on" : "");
    const Clock::time_point now = worker.now();
    // An adopted pass gets the present time as well, so its elapsed time counts from the adoption
    // and not from its real start.
    state.imaging_job = ImagingJob{disk_name_of(disk), names->map_path.string(), now, now, std::nullopt};
    // Comes after the job is set, so that the panel shows the pass as running at once.
    refresh_imaging_status(worker);
    return std::nullopt;
}

MaybeError pause_imaging(Worker& worker) {
    if (!worker.state.imaging_job) return std::nullopt;
    // Success means only that the guest took the request. The pass may still be running, which is
    // why state.imaging_job is not cleared here.
    auto stopped = guest_request(worker.state.engine, qvproto::GuestOp::jobStatus, {{"action", "cancel"}});
    if (!stopped) return stopped.error();
    return std::nullopt;
}

// Blocks the calling thread, asking the guest every 50 ms until the pass ends or the deadline goes
// by. The job record is left as it was.
void stop_imaging_and_wait(Worker& worker) {
    if (!worker.state.imaging_job) return;
    if (!guest_request(worker.state.engine, qvproto::GuestOp::jobStatus, {{"action", "cancel"}})) return;
    // The guest kills a pass that has not ended 4 s after the cancel; a little beyond that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < deadline) {
        auto status = guest_request(worker.state.engine, qvproto::GuestOp::jobStatus, {});
        // A status request that fails also ends the wait, since nothing more can be learned by
        // asking again.
        if (!status || record_text(reply_form(*status), qvproto::job_status::state) != "running")
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    log_line("the imaging pass did not end within 6 s of its cancel");
}

MaybeError use_image(Worker& worker) {
    WorkerState& state = worker.state;
    // Switching source ends the rescue: never under a running scan or imaging pass.
    if (state.scan_job || state.imaging_job) return std::nullopt;
    std::optional<ImagingNames> names = imaging_names(worker);
    if (!usable_image(names, names ? read_imaging_map_file(names->map_path) : std::nullopt))
        return local_text("没有可用的镜像");
    // Taken before end_rescue, because imaging_names needs the rescue to find the files.
    const std::string image = names->image_path.string();
    // The path is the key of the image's row on the disk page, so it must not be added a second
    // time when the same image is used again.
    if (std::ranges::find(state.image_files, image) == state.image_files.end())
        state.image_files.push_back(image);
    end_rescue(worker);
    state.listing.reset();
    // Set after the path has joined image_files and before update_disk_card, which would otherwise
    // replace a selection that has no row.
    state.selected_disk = image;
    worker.post(update::UseImageDone{});
    update_disk_card(worker);
    // A notice, not a failure: the switch is done and the method returns no error.
    post_error(worker, local_text("已改用镜像：接下来的扫描读取这个镜像文件，原盘已经释放，可以拔下。"));
    return std::nullopt;
}

}  // namespace apps
