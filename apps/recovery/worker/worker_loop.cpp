#include "apps/recovery/worker/worker_loop.hpp"

#include <algorithm>
#include <filesystem>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/settings.hpp"
#include "apps/common/export/export_texts.hpp"
#include "apps/recovery/worker/command_text.hpp"
#include "apps/recovery/worker/disk_imaging.hpp"
#include "apps/recovery/worker/job_following.hpp"
#include "apps/recovery/worker/previews.hpp"
#include "apps/recovery/worker/result_images.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps {

namespace {

using namespace std::chrono_literals;

// The leftover of an earlier run; links inside it are removed, not followed.
void remove_leftover_temp_folder() {
    std::error_code ec;
    std::filesystem::remove_all(worker_temp_folder(), ec);
}

// The results folder of an earlier session: its results and the disk images made into it are
// listed from it again after a restart.
void restore_kept_results(Worker& worker) {
    std::optional<std::string> kept = read_setting_text(kResultsFolderSetting);
    std::error_code ec;
    if (!kept || kept->empty() || !std::filesystem::is_directory(*kept, ec)) return;
    worker.state.results_choice = *kept;
}

bool closing(const Worker& worker) {
    return worker.state.engine.cutter && worker.state.engine.cutter->is_cut();
}

void idle_pass(Worker& worker) {
    auto& state = worker.state;
    if (state.scan_job) {
        if (whole_seconds_since(worker, state.scan_job->last_poll) >= 2) poll_scan_job(worker);
        return;
    }
    if (preview_retry_due(state)) {
        if (auto error = retry_preview(worker)) post_error(worker, *error);
    }
    if (thumbnails_due(state))
        make_thumbnails(worker);
    if (!state.imaging_job || whole_seconds_since(worker, state.imaging_job->last_poll) < 2) {
        if (whole_seconds_since(worker, state.last_disk_refresh) >= 3) refresh_disks(worker);
    } else {
        poll_imaging_job(worker);
    }
}

}  // namespace

std::chrono::milliseconds command_wait(const WorkerState& state) {
    return !state.scan_job && thumbnails_due(state) ? 10ms : 500ms;
}

void worker_loop(Worker& worker, CommandChannel::Receiver& commands) {
    remove_leftover_temp_folder();
    for (;;) {
        auto waited = commands.receive_for(command_wait(worker.state));
        if (waited.command) {
            log_line("command {}", command_text(*waited.command));
            const bool had_rescue = worker.state.engine.rescue.has_value();
            if (auto error = dispatch_command(worker, *waited.command)) {
                log_line("error: {}", error->text());
                // A command that met the rescue's end behind the app: the loss is told below in
                // the window's words, not as the engine's reply to that command.
                if (!had_rescue || !engine_loss_pending(worker.state)) post_error(worker, *error);
            }
        } else if (waited.closed) {
            return;
        } else {
            idle_pass(worker);
        }
        // A call cut short because the window went away is not a lost engine.
        if (closing(worker)) return;
        check_engine_loss(worker);
    }
}

Worker new_worker(WorkerStart& start, NowFn now) {
    const auto started = now();
    Worker worker{new_worker_state(std::move(start.image_paths), std::move(start.export_cancel),
                                   started),
                  std::move(start.post), std::move(start.pickers), std::move(now), {}};
    worker.state.engine.cutter = std::make_shared<LinkCutter>();
    restore_kept_results(worker);
    return worker;
}

void serve_commands(Worker& worker, CommandChannel::Receiver& commands) {
    // A copy cut off by the window closing ends as stopped, not as a source that failed.
    commands.when_closed(
        [cutter = worker.state.engine.cutter, cancel = worker.state.export_cancel] {
            if (cancel) cancel->store(true);
            if (cutter) cutter->cut();
        });
    worker.answer_language_change = [&worker, &commands] {
        while (auto change = commands.take_first([](const WorkerCommand& c) {
                   return std::holds_alternative<command::RefreshLanguage>(c);
               })) {
            log_line("command {} (while a job runs)", command_text(*change));
            (void)dispatch_command(worker, *change);
        }
    };
    worker_loop(worker, commands);
    worker.answer_language_change = nullptr;
    end_rescue(worker);
}

void run_worker(WorkerStart start) {
    Worker worker = new_worker(start, [] { return Clock::now(); });
    serve_commands(worker, start.commands);
}

}  // namespace apps
