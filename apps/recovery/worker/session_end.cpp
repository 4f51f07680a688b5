// The end of a session the engine ended behind the app: the engine stopped or restarted, its
// link broke, or the source disk was unplugged.
#include "apps/common/desktop/app_log.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps {

namespace {

bool has_dependent_work(const WorkerState& state) {
    return state.scan_job || state.imaging_job || state.listing || !state.preview_mounts.empty() ||
           state.unopened_result;
}

bool source_unplugged(Worker& worker) {
    const auto& selected = worker.state.selected_disk;
    if (!selected || !ascii_lower(*selected).starts_with("\\\\.\\physicaldrive")) return false;
    auto disks = list_disks(worker.state.engine);
    if (!disks) return false;
    return std::none_of(disks->begin(), disks->end(), [&](const DiskRecord& disk) {
        return ascii_iequals(disk.disk_path, *selected);
    });
}

}  // namespace

bool engine_loss_pending(const WorkerState& state) {
    return !state.engine.rescue && has_dependent_work(state);
}

void check_engine_loss(Worker& worker) {
    auto& state = worker.state;
    if (!engine_loss_pending(state)) return;
    append_log("the rescue ended behind the app");
    const bool unplugged = source_unplugged(worker);
    const bool imaging = state.imaging_job.has_value();
    end_rescue(worker);
    state.scan_job.reset();
    state.listing.reset();
    state.pending_start.reset();
    state.pending_leave.reset();
    post_error(worker,
               unplugged ? "要恢复的盘被拔掉了，这次恢复已结束。已经写到结果文件夹里的结果还在（左边“找回的文件”）；接回去后重新扫描。"
                         : "后台服务已停止，这次恢复已结束。请重新扫描磁盘。");
    worker.post(update::EndSessionBehind{});
    // The window stops counting the lost pass as a running task.
    if (imaging) refresh_imaging_status(worker);
    refresh_disks(worker);
}

void end_rescue(Worker& worker) {
    stop_rescue(worker.state.engine);
    forget_replaced_rescue(worker);
}

void forget_replaced_rescue(Worker& worker) {
    auto& state = worker.state;
    state.imaging_job.reset();
    state.preview_mounts.forget();
    state.unopened_result.reset();
    // Thumbnails belong to the session's source; the next one may show other pictures under
    // the same paths.
    state.thumbnail_cache.clear();
    state.thumbnail_queue.clear();
    if (state.thumbnail_maker) state.thumbnail_maker->forget_waiting();
    forget_copy_report(worker);
}

}  // namespace apps
