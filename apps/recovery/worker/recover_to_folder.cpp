// Recovering rows of the results browser into a folder on this PC through the export, with
// its progress and result shown in the window.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/export/engine_export_source.hpp"
#include "apps/common/export/export_texts.hpp"
#include "apps/common/guest/export_record.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/disk_wait.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After a pause for a silent source: how often a read where the copy stopped asks whether it
// answers again, how long that read may take, and how long the copy waits before it ends paused.
constexpr auto kSourceProbeEvery = std::chrono::seconds(3);
constexpr std::uint32_t kSourceProbeTimeoutMs = 5000;
constexpr std::uint64_t kSourceProbeBytes = 4096;
constexpr auto kSourceWaitLimit = std::chrono::minutes(15);
constexpr auto kSourceWaitStep = std::chrono::milliseconds(500);

constexpr std::string_view kPausedUntilDiskAnswers =
    "源磁盘没有响应，复制已暂停，还有 {0} 个文件没有读完。磁盘恢复响应后会自动继续（已等待 {1} 秒）。";
constexpr std::string_view kPausedBeforeListing =
    "源磁盘没有响应，复制已暂停：还没能列出“{0}”里的文件。磁盘恢复响应后会自动继续（已等待 {1} 秒）。";

// Posts every progress report of one export run to the window; while a read goes unanswered
// for a few seconds, the copy line says it waits for the disk.
class ProgressPoster : public ExportProgressSink {
  public:
    ProgressPoster(PostUpdate post, Clock::time_point began, NowFn now)
        : post_(std::move(post)), began_(began), now_(std::move(now)),
          last_report_(SteadyClock::now()), watcher_([this] { watch_reads(); }) {}
    ~ProgressPoster() override { stop(); }
    ProgressPoster(const ProgressPoster&) = delete;
    ProgressPoster& operator=(const ProgressPoster&) = delete;

    void report_progress(const ExportProgress& progress) override {
        ExportProgressText shown = export_progress_text(progress, began_, now_());
        std::lock_guard guard(lock_);
        last_report_ = SteadyClock::now();
        fraction_.reset();
        if (!shown.listing) fraction_ = shown.fraction;
        post_(update::CopyProgress{ui_text(shown.text), fraction_});
    }
    void report_source_pause(const ExportPause& pause) override {
        std::lock_guard guard(lock_);
        pause_ = pause;
    }
    // When the source last answered: a pause's wait counts on from there, as the waiting line did.
    SteadyClock::time_point last_answer() {
        std::lock_guard guard(lock_);
        return last_report_;
    }
    // The pause the run ended with, once the watcher has stopped posting.
    std::optional<ExportPause> stop() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (watcher_.joinable()) watcher_.join();
        return pause_;
    }

  private:
    void watch_reads() {
        std::unique_lock guard(lock_);
        while (!changed_.wait_for(guard, std::chrono::seconds(1), [&] { return stopping_; })) {
            if (auto line = disk_wait_line(SteadyClock::now() - last_report_))
                post_(update::CopyProgress{ui_text(*line), fraction_, true});
        }
    }

    PostUpdate post_;
    Clock::time_point began_;
    NowFn now_;
    std::mutex lock_;  // one post at a time, from the export or the watcher
    std::condition_variable changed_;
    SteadyClock::time_point last_report_;
    std::optional<double> fraction_;
    std::optional<ExportPause> pause_;
    bool stopping_ = false;
    std::thread watcher_;
};

// The last piece of a guest path, as the user saw it in the listing.
std::string_view folder_name(std::string_view path) {
    return path.substr(path.find_last_of('/') + 1);
}

enum class ProbeOutcome { Answered, Silent, RescueGone };

// One read where the copy stopped, on a side session of its own so the worker's session is
// never touched from the probe's thread; bounded by the probe's timeout.
ProbeOutcome probe_source(EngineSession probe, const ExportPause& pause) {
    const bool answered =
        pause.listing
            ? read_folder(probe, pause.source_path, std::chrono::milliseconds(kSourceProbeTimeoutMs)).has_value()
            : read_guest_file(probe, pause.source_path, pause.offset, kSourceProbeBytes, kSourceProbeTimeoutMs)
                  .has_value();
    if (answered) return ProbeOutcome::Answered;
    return probe.rescue ? ProbeOutcome::Silent : ProbeOutcome::RescueGone;
}

// After a pause for a source that stopped answering: waits, saying so, until a read where the
// copy stopped answers (true), or the copy is stopped, the rescue ends or the wait passes its
// bound (false). The wait is counted from the source's last answer and the line is posted while
// a probe runs, so the count goes on a second at a time.
bool wait_for_source(const PostUpdate& post, const EngineSession& session, const std::atomic<bool>& cancel,
                     const ExportPause& pause, SteadyClock::time_point silent_since) {
    const auto began = SteadyClock::now();
    auto next_probe = began + kSourceProbeEvery;
    std::future<ProbeOutcome> probe;
    while (!cancel.load() && session.rescue) {
        const auto now = SteadyClock::now();
        if (now - began >= kSourceWaitLimit) break;
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - silent_since).count();
        const std::string shown =
            pause.listing ? format_translated(kPausedBeforeListing, folder_name(pause.source_path), waited)
                          : format_translated(kPausedUntilDiskAnswers, pause.files_waiting, waited);
        post(update::CopyProgress{ui_text(shown), std::nullopt, true});
        if (!probe.valid() && now >= next_probe)
            probe = std::async(std::launch::async, probe_source, side_session(session), pause);
        if (!probe.valid()) {
            std::this_thread::sleep_for(kSourceWaitStep);
        } else if (probe.wait_for(kSourceWaitStep) == std::future_status::ready) {
            const ProbeOutcome outcome = probe.get();
            if (outcome == ProbeOutcome::Answered) return true;
            if (outcome == ProbeOutcome::RescueGone) break;
            next_probe = SteadyClock::now() + kSourceProbeEvery;
        }
    }
    return false;
}

// What one recovery copies and where.
struct CopyPlan {
    std::string source_base;
    std::vector<std::string> roots;
    std::string folder;
    std::string identity;
};

// The copy itself, on a thread of its own: it touches the worker's state only through the
// session it was handed and the shared stop flag. A pause for a silent source goes on by itself,
// into the same folder, once it answers.
std::expected<ExportSummary, LocalText> run_copy(const PostUpdate& post, const NowFn& now, EngineSession& session,
                                                 const std::shared_ptr<std::atomic<bool>>& cancel,
                                                 const CopyPlan& plan) {
    for (;;) {
        EngineExportSource source(session);
        ExportRun run = new_export_run(source, plan.source_base, plan.roots, plan.folder, ExportOptions{},
                                       ExportVerification::Destination, cancel);
        export_set_source_id(run, plan.identity);
        ProgressPoster progress(post, now(), now);
        auto summary = run_export(std::move(run), progress);
        std::optional<ExportPause> pause = progress.stop();
        if (summary || !pause || !wait_for_source(post, session, *cancel, *pause, progress.last_answer()))
            return summary;
        append_log("export: the source answers again, the copy goes on");
    }
}

std::vector<DirEntry> rows_to_recover(const Listing& listing, bool all) {
    if (all) return listing.rows;
    std::vector<DirEntry> rows;
    for (std::size_t i : listing.selection) {
        if (i < listing.rows.size()) rows.push_back(listing.rows[i]);
    }
    return rows;
}

// The selected disk's identity, else the selected path itself, so a journal is only ever
// resumed for the source it was written from.
std::string source_identity(const Worker& worker) {
    if (const DiskRecord* disk = selected_disk_record(worker)) {
        std::string id = export_source_id(*disk);
        if (!id.empty()) return id;
    }
    if (worker.state.selected_disk) return qvwin::unicode_lower(*worker.state.selected_disk);
    return {};
}

}  // namespace

void post_copy_result(Worker& worker) {
    const WorkerState& state = worker.state;
    if (state.last_copy_failure) {
        worker.post(update::EndCopy{ui_text(state.last_copy_failure->text()), false, false});
        return;
    }
    if (!state.last_copy) return;
    ExportResultText result = export_result_text(*state.last_copy, "恢复");
    worker.post(
        update::EndCopy{ui_text(result.text), result.success, state.last_report.has_value()});
}

MaybeError recover_to_folder(Worker& worker, bool all) {
    WorkerState& state = worker.state;
    if (!state.listing) return std::nullopt;
    if (state.listing->mount_target.empty() && !state.listing->volumes.empty())
        return local_text("先双击打开一个分区或卷，再恢复里面的文件。");
    std::vector<DirEntry> rows = rows_to_recover(*state.listing, all);
    if (rows.empty()) return std::nullopt;

    std::optional<std::string> folder = picked_path(
        worker.pickers.choose_folder
            ? worker.pickers.choose_folder(std::string(tr("恢复到哪个文件夹（不要选被恢复的盘）")))
            : std::nullopt);
    if (!folder) return std::nullopt;
    if (check_results_folder(worker, *folder))
        return local_text("不能恢复到正在恢复的这块盘上，请选另一块盘。");

    std::vector<std::string> roots;
    roots.reserve(rows.size());
    for (const DirEntry& row : rows) roots.push_back(row.path);
    std::string source_base = common_parent_path(roots);
    std::string identity = source_identity(worker);
    state.export_cancel->store(false);
    state.last_destination = *folder;
    state.last_report.reset();
    state.last_copy.reset();
    state.last_copy_failure.reset();
    worker.post(update::StartCopy{});

    const CopyPlan plan{std::move(source_base), std::move(roots), *folder, std::move(identity)};
    std::expected<ExportSummary, LocalText> summary =
        call_answering_language(worker, [&, cancel = state.export_cancel](EngineSession& session) {
            return run_copy(worker.post, worker.now, session, cancel, plan);
        });

    if (!summary) {
        state.last_copy_failure = summary.error();
        post_copy_result(worker);
        return std::nullopt;
    }
    bool has_report = !summary->report_path.empty();
    if (has_report) state.last_report = summary->report_path.string();
    state.last_copy = *summary;
    post_copy_result(worker);
    return std::nullopt;
}

void forget_copy_report(Worker& worker) {
    auto& state = worker.state;
    // Every copy names its destination at its start: without one no banner is shown.
    if (!state.last_destination) return;
    state.last_destination.reset();
    state.last_report.reset();
    state.last_copy.reset();
    state.last_copy_failure.reset();
    worker.post(update::EndCopy{{}, true, false});
}

}  // namespace apps
