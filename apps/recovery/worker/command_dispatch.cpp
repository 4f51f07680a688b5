// What each command does: the checks whether it applies now, its own state changes, and the
// hand-over to the handler that owns the work.
#include <filesystem>
#include <type_traits>

#include <fmt/format.h>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/settings.hpp"
#include "apps/common/desktop/shell_helpers.hpp"
#include "apps/common/engine_client/engine_connection.hpp"
#include "apps/common/guest/read_test.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/job_following.hpp"
#include "apps/recovery/worker/scan_start.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps {

namespace {

// Merges several lambdas into one callable, from which std::visit picks the overload for the type
// held. The visits below have no catch-all lambda, so a new command or leave action without its
// own branch fails to compile.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

constexpr std::string_view kHelpPage = "guide/usb-drive-asks-to-format-windows/";

// A scan counts as running for as long as its job record exists, whatever state the guest's job is
// in.
bool scan_runs(const Worker& worker) { return worker.state.scan_job.has_value(); }

// While a listing is open, leaving it waits for the user's answer; a saved result reopens from the
// results folder, so leaving it loses nothing and needs no question.
bool ask_before_leaving(Worker& worker, LeaveAction action) {
    if (!worker.state.listing || worker.state.listing->saved) return false;
    // The action waits here until leave_confirmed takes it, or a cancel or a new start drops it. A
    // second request replaces the first, so the confirm acts on the latest one. Returning true
    // tells the caller to do nothing more for now.
    worker.state.pending_leave = action;
    worker.post(update::OpenLeaveResults{});
    return true;
}

// The verdict's name in the log and its kind word in the read-test panel.
struct VerdictWords {
    std::string_view name;
    std::string_view kind;
};

VerdictWords verdict_words(DiskHealth health) {
    switch (health) {
        case DiskHealth::Degraded: return {"Degraded", "warn"};
        case DiskHealth::Failing: return {"Failing", "bad"};
        // Healthy leaves the switch for the shared return below, which also answers for a value
        // that no case names.
        case DiskHealth::Healthy: break;
    }
    return {"Healthy", "ok"};
}

// The log's one-line form of the raw result. It is not translated, unlike read_test_detail, so log
// lines read the same in each language.
std::string read_test_text(const ReadTestResult& r) {
    return fmt::format(
        "ReadTest {{ device: \"{}\", size: {}, samples: {}, errors: {}, timeouts: {}, slow: {}, "
        "median_ms: {}, max_ms: {}, random_mbps: {}, sequential_mbps: {}, sequential_error: {}, "
        "aborted: {} }}",
        r.device, r.size, r.samples, r.errors, r.timeouts, r.slow, r.median_ms, r.max_ms,
        r.random_mbps, r.sequential_mbps, r.sequential_error, r.aborted);
}

// The read test's panel; its texts are made again after a change of language.
void post_read_test(Worker& worker, const LocalText& name, const LocalText& headline, const LocalText& detail,
                    std::string_view kind, bool busy) {
    worker.post(update::ShowHealth{ui_text(name.text()), ui_text(headline.text()), ui_text(detail.text()),
                                   ui_text(kind), busy});
    // The closure owns copies of the texts and of the post function, so it can run long after this
    // call has returned. It asks each text again when it runs and replaces the closure of the
    // panel before it. The kind and the busy flag do not depend on the language and are left out.
    worker.state.retranslate_health = [post = worker.post, name, headline, detail] {
        post(update::RetranslateHealth{ui_text(name.text()), ui_text(headline.text()), ui_text(detail.text())});
    };
}

// The report's lines and the sequential speed, in the language of the moment.
std::string read_test_detail(const ReadTestResult& result) {
    // The report is built anew from the raw numbers at each call, so its lines follow a change of
    // language. With lines A and B and a sequential speed of 120, the untranslated detail reads
    // "A；B · 顺序读取 120 MB/s"; a speed of zero leaves the last part out.
    const ReadTestReport report = read_test_report(result);
    std::string detail;
    for (std::size_t i = 0; i < report.lines.size(); ++i) {
        if (i != 0) detail += tr("；");
        detail += report.lines[i];
    }
    if (result.sequential_mbps > 0)
        detail += format_translated(" · 顺序读取 {0} MB/s", fmt::format("{}", result.sequential_mbps));
    return detail;
}

// Runs the read test to its end before returning: the panel is first posted as busy, then posted
// again with the verdict or the failure. Failures are shown in that panel and not returned to the
// dispatcher. Without a selected disk, or while a scan or an imaging pass has a job, nothing is
// posted.
void diagnose(Worker& worker) {
    auto& state = worker.state;
    if (!state.selected_disk || state.scan_job || state.imaging_job) return;
    const DiskRecord* disk = selected_disk_record(worker);
    const std::string disk_name = disk ? disk_display_name(*disk) : std::string();
    // The fallback label is translated at each use, while a disk's own name is data and is wrapped
    // to come back unchanged.
    const LocalText name = disk_name.empty() ? local_text("磁盘镜像") : LocalText([disk_name] { return disk_name; });
    const LocalText none(std::function<std::string()>([] { return std::string(); }));
    // A selection with no disk record is treated as an image file: the panel says that no test is
    // needed, and nothing is read.
    if (!disk) return post_read_test(worker, name, local_text("磁盘镜像文件，无需检测"), none, "", false);
    // The test reads the disk the rescue serves: that must be the one named.
    if (!tools_reach_selected_disk(worker)) return;
    post_read_test(worker, name, local_text("正在检测（读取测试，约 30 秒）…"), none, "", true);
    // The request below names /dev/nbd0 and not the selected disk, so that disk has to be served
    // before the guest is asked to read.
    if (MaybeError failed = serve_selected_disk(worker))
        return post_read_test(worker, name, local_text("检测失败"), *failed, "bad", false);
    auto reply = call_answering_language(worker, [](EngineSession& session) {
        return guest_request(session, qvproto::GuestOp::readTest,
                             {{"device", "/dev/nbd0"},
                              {"samples", "64"},
                              {"sequential_mib", "64"},
                              {"timeout_ms", "5000"}});
    });
    if (!reply) return post_read_test(worker, name, local_text("检测失败"), LocalText(reply.error()), "bad", false);
    const ReadTestResult result = read_test_result(reply_body(*reply));
    const ReadTestReport report = read_test_report(result);
    const VerdictWords words = verdict_words(report.health);
    log_line("read test: {} {}", words.name, read_test_text(result));
    // The health and the result are captured by value, because the panel's texts may be made again
    // after this function's locals are gone.
    post_read_test(worker, name, LocalText([health = report.health] { return health_verdict_text(health); }),
                   LocalText([result] { return read_test_detail(result); }), words.kind, false);
}

MaybeError choose_workspace(Worker& worker) {
    // A missing picker and a cancelled dialog give the same empty answer, which ends the command
    // without an error.
    auto folder = picked_path(worker.pickers.choose_folder
                                  ? worker.pickers.choose_folder(std::string(tr("结果放在哪里")))
                                  : std::nullopt);
    if (!folder) return std::nullopt;
    // The check comes before the assignment, so a refused folder leaves the earlier choice in
    // place.
    if (auto error = check_results_folder(worker, *folder)) return error;
    worker.state.results_choice = *folder;
    // Kept for the next sessions: the images and results made there are found again.
    if (!save_setting_text(kResultsFolderSetting, *folder))
        log_line("the results folder {} could not be kept for the next start", *folder);
    update_disk_card(worker);
    return std::nullopt;
}

void add_image(Worker& worker) {
    const std::vector<FileFilter> filters{
        {std::string(tr("磁盘镜像")), {"*.img", "*.dd", "*.raw", "*.bin", "*.iso", "*.dmg"}},
        {std::string(tr("所有文件")), {"*"}}};
    auto path = picked_path(worker.pickers.choose_file
                                ? worker.pickers.choose_file(std::string(tr("添加磁盘镜像")), filters)
                                : std::nullopt);
    if (!path) return;
    auto& images = worker.state.image_files;
    // A path picked a second time is not listed twice, but it still becomes the selection below.
    if (std::find(images.begin(), images.end(), *path) == images.end()) images.push_back(*path);
    worker.state.selected_disk = *path;
    update_disk_card(worker);
}

// The toolbar's Start, by the method the window chose.
MaybeError start_method(Worker& worker, int method, const std::array<bool, 5>& categories, bool force) {
    // The categories matter only to a scan; opening read-only ignores them.
    if (method == kOpenReadOnly) return open_read_only(worker, force);
    return start_scan(worker, method, categories, force);
}

MaybeError take_pending_start(Worker& worker, bool force) {
    worker.post(update::CloseReleaseDisk{});
    // The stored start is taken out before it runs. A second answer to the same question then
    // finds nothing to do, and a start stored again during this attempt is not wiped afterwards.
    // The dialog is closed even when nothing was pending.
    auto pending = std::exchange(worker.state.pending_start, std::nullopt);
    if (!pending) return std::nullopt;
    return start_method(worker, pending->method, pending->categories, force);
}

void end_session(Worker& worker) {
    auto& state = worker.state;
    // A running scan blocks the end of the session; it has to be cancelled or finish first.
    if (state.scan_job) return;
    // An imaging pass stops with the session; its map stays, so it can resume later.
    const bool imaging = state.imaging_job.has_value();
    if (imaging) stop_imaging_and_wait(worker);
    // The rescue ends only after the wait above, so no imaging pass is still at work when its
    // session goes.
    end_rescue(worker);
    state.listing.reset();
    state.selected_result.reset();
    // The window stops counting the pass as a running task.
    if (imaging) refresh_imaging_status(worker);
    worker.post(update::EndSessionDone{});
    update_disk_card(worker);
}

MaybeError leave_confirmed(Worker& worker) {
    worker.post(update::CloseLeaveResults{});
    // Taking the action out makes a repeated confirm harmless: the second one finds nothing
    // pending.
    auto pending = std::exchange(worker.state.pending_leave, std::nullopt);
    if (!pending) return std::nullopt;
    // The actions run directly and not as commands again. Their commands would call
    // ask_before_leaving, which would put the same question once more while the listing is still
    // open.
    return std::visit(Overloaded{
                          [&](const leave::SelectDisk& a) -> MaybeError {
                              select_disk(worker, a.index);
                              return std::nullopt;
                          },
                          [&](const leave::BackToDisks&) -> MaybeError {
                              leave_listing(worker);
                              return std::nullopt;
                          },
                          [&](const leave::SelectResult& a) { return select_result(worker, a.index); },
                      },
                      *pending);
}

}  // namespace

// Only an absolute path passes. No answer, empty text and a relative path such as images/a.img all
// become nothing, so callers need to test for a value only.
std::optional<std::string> picked_path(std::optional<std::string> answer) {
    if (!answer || answer->empty() || !std::filesystem::path(*answer).is_absolute())
        return std::nullopt;
    return answer;
}

// Picks the branch by the command's type and runs it on the calling thread. A returned error means
// that the work was tried and failed; a command that does not apply at the moment is dropped and
// returns an empty error, which is also what done() gives.
MaybeError dispatch_command(Worker& worker, const WorkerCommand& command) {
    using namespace command;
    auto& state = worker.state;
    auto done = [] { return MaybeError(); };
    return std::visit(
        Overloaded{
            [&](const RefreshLanguage&) {
                // Posts again the texts that were made in the former language. The scan page and
                // the read-test panel take part only when there is something of theirs to
                // translate.
                update_disk_card(worker);
                retranslate_page(worker);
                post_status_bar(worker);
                retranslate_notice(worker);
                if (state.scan_job && state.scan_job->title) retranslate_scan_page(worker);
                if (state.retranslate_health) state.retranslate_health();
                post_engine_line(worker);
                // The focus index is compared with the current row count, so one past the end is
                // skipped and not used to look up an entry.
                if (state.listing && state.listing->focus &&
                    *state.listing->focus < state.listing->rows.size())
                    post_entry_type(worker);
                return done();
            },
            [&](const SelectDisk& c) {
                // The order matters: ask_before_leaving stores the action and opens the question,
                // so it must not be reached while a scan runs. In that case the command is dropped
                // silently.
                if (scan_runs(worker) || ask_before_leaving(worker, leave::SelectDisk{c.index}))
                    return done();
                select_disk(worker, c.index);
                return done();
            },
            [&](const Start& c) {
                // A new start answers the leave question: a later confirm must not act on it.
                if (state.pending_leave) {
                    state.pending_leave.reset();
                    worker.post(update::CloseLeaveResults{});
                }
                return start_method(worker, c.method, c.categories, false);
            },
            [&](const Force&) { return take_pending_start(worker, true); },
            [&](const Retry&) { return take_pending_start(worker, false); },
            [&](const CancelForce&) {
                // With the stored start gone, a later Force or Retry has nothing to run.
                state.pending_start.reset();
                worker.post(update::CancelReleaseDisk{});
                return done();
            },
            [&](const ChooseWorkspace&) { return choose_workspace(worker); },
            [&](const AddImage&) {
                add_image(worker);
                return done();
            },
            [&](const CancelScan&) -> MaybeError {
                if (!scan_runs(worker)) return std::nullopt;
                // This only asks the guest to cancel. The job record is not cleared here, so
                // scan_runs can stay true after the command returns.
                auto sent = guest_request(state.engine, qvproto::GuestOp::jobStatus, {{"action", "cancel"}});
                if (!sent) return sent.error();
                return std::nullopt;
            },
            [&](const BackToDisks&) {
                if (scan_runs(worker) || ask_before_leaving(worker, leave::BackToDisks{}))
                    return done();
                leave_listing(worker);
                return done();
            },
            [&](const OpenEntry& c) { return open_entry(worker, c.index); },
            [&](const ClickEntry& c) -> MaybeError {
                // The rows may have changed since the window sent the click, so an index past the
                // end is ignored.
                if (!state.listing || c.index >= state.listing->rows.size()) return std::nullopt;
                return click_entry(worker, c.index, c.first, c.second);
            },
            [&](const SelectEntry& c) { return select_entry(worker, c.index, c.selected); },
            [&](const Sort& c) {
                sort_listing(worker, c.column);
                return done();
            },
            [&](const Grid& c) {
                state.grid_view = c.grid;
                // The rows keep their pictures in either view: only the queue changes.
                refill_thumbnail_queue(worker);
                post_row_changes(worker);
                return done();
            },
            [&](const GoUp&) -> MaybeError {
                // With three crumbs the open folder is index 2 and its parent index 1. A single
                // crumb has no parent, and the size test also keeps the subtraction from wrapping
                // below zero.
                if (!state.listing || state.listing->crumbs.size() < 2) return std::nullopt;
                return go_to_crumb(worker, state.listing->crumbs.size() - 2);
            },
            [&](const GoCrumb& c) {
                // When the first two crumbs are alike, the window's indexes run one behind the
                // listing's: its crumb 1 is the listing's crumb 2.
                const bool skip = state.listing && first_crumbs_alike(*state.listing);
                return go_to_crumb(worker, skip ? c.index + 1 : c.index);
            },
            [&](const Category& c) -> MaybeError {
                if (!state.listing) return std::nullopt;
                return show_category(worker, c.index);
            },
            [&](const RecoverSelected&) { return recover_to_folder(worker, false); },
            [&](const RecoverAll&) { return recover_to_folder(worker, true); },
            [&](const OpenPreview&) { return open_found_file(worker); },
            [&](const OpenWorkspace&) {
                if (auto folder = results_folder(worker)) {
                    std::error_code ec;
                    // The folder may not exist yet, so it is created before it is opened. The
                    // error code keeps a failure from throwing, and opening is tried regardless.
                    std::filesystem::create_directories(folder->path, ec);
                    (void)open_folder(folder->path);
                }
                return done();
            },
            [&](const OpenDestination&) {
                // Without a stored destination nothing happens. The cast drops the outcome, so a
                // failure to open is not returned as this command's error.
                if (state.last_destination) (void)open_folder(*state.last_destination);
                return done();
            },
            [&](const OpenReport&) {
                if (state.last_report) (void)start_program({"xdg-open", *state.last_report});
                return done();
            },
            [&](const OpenResultFile&) {
                if (state.result_file) (void)open_in_explorer(*state.result_file);
                return done();
            },
            [&](const Diagnose&) {
                diagnose(worker);
                return done();
            },
            [&](const command::OpenImaging&) -> MaybeError {
                // A running pass shows its own disk; else the panel is of the disk shown.
                if (!state.imaging_job) {
                    if (!tools_reach_selected_disk(worker)) return std::nullopt;
                    // A failure returns before anything is posted, so the panel does not open for
                    // a disk that could not be served.
                    if (MaybeError failed = serve_selected_disk(worker)) return failed;
                }
                // The status goes out before the panel opens, so it does not open on the figures
                // of an earlier pass.
                refresh_imaging_status(worker);
                worker.post(update::OpenImaging{});
                return done();
            },
            [&](const StartImaging&) -> MaybeError {
                // Imaging does not start beside a scan or a second pass.
                if (state.imaging_job || state.scan_job) return std::nullopt;
                return start_imaging(worker);
            },
            [&](const PauseImaging&) -> MaybeError {
                if (!state.imaging_job) return std::nullopt;
                return pause_imaging(worker);
            },
            [&](const UseImage&) { return use_image(worker); },
            [&](const SelectResult& c) -> MaybeError {
                // The same order as for SelectDisk: a running scan drops the command before any
                // question is asked.
                if (scan_runs(worker) || ask_before_leaving(worker, leave::SelectResult{c.index}))
                    return std::nullopt;
                return select_result(worker, c.index);
            },
            [&](const EndSession&) {
                end_session(worker);
                return done();
            },
            [&](const Help&) {
                shell_open(help_page_url(kHelpPage));
                return done();
            },
            [&](const DismissError&) {
                worker.post(update::ClearError{});
                // Cleared together with the window's error, so the state does not go on holding a
                // notice that is no longer shown.
                state.shown_notice = nullptr;
                return done();
            },
            [&](const ErrorAction&) { return retry_results_opening(worker); },
            [&](const LeaveConfirm&) { return leave_confirmed(worker); },
            [&](const LeaveCancel&) {
                // The action is dropped along with the dialog, so a late confirm does nothing and
                // the listing stays open.
                state.pending_leave.reset();
                worker.post(update::CloseLeaveResults{});
                return done();
            },
            [&](const OpenFound& c) -> MaybeError {
                // Unlike the commands that a scan blocks, this one needs the scan's job record,
                // and only in the "partitions" mode.
                if (!state.scan_job || state.scan_job->mode != "partitions") return std::nullopt;
                return open_found(worker, c.index);
            },
        },
        command);
}

}  // namespace apps
