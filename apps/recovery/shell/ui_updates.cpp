/*
 * Applies each kind of update, a value sent by the code doing the work, to the main window and the
 * feedback form. The function made by update_poster takes such a value on the calling thread and
 * posts a closure that owns it; on the UI thread the closure gives it to apply_update, where the
 * type held in the variant picks one handler. Handlers write only window state, and some first
 * read what earlier updates left there, such as the crumbs or a running health test, so the result
 * depends on updates arriving in the order posted. Page 0 holds the disks, 1 the scan and 2 the
 * listing.
 */
#include "apps/recovery/shell/ui_updates.hpp"

#include <algorithm>

#include "apps/common/qt/ui_text.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/ui/backend/feedback.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"

namespace apps {

namespace {

// Goes through std::string and back, which Qt converts as UTF-8 both ways, so Chinese text and
// names survive. The translation is looked up at each call, which is why the result closures below
// call this late instead of keeping finished text.
QString format_q(std::string_view templ, const QString& arg) {
    return QString::fromStdString(format_translated(templ, arg.toStdString()));
}

// Joins the handlers into one object whose call operator is overloaded by update type. There is no
// catch-all handler, so a new kind in the variant fails to compile until it gets its own.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

// Works on a copy because the listing handlers move the file rows out of the update; the caller's
// value stays whole.
void apply_update(MainWindow& w, Feedback& feedback, const UiUpdateKind& kind) {
    apply_update(w, feedback, UiUpdateKind(kind));
}

// May leave `kind` with its rows moved out. Being named, it reaches std::visit as an lvalue, and
// this lets the two listing handlers take a non-const reference; visiting std::move(kind) would
// not bind to them.
void apply_update(MainWindow& w, Feedback& feedback, UiUpdateKind&& kind) {
    using namespace update;
    std::visit(Overloaded{
                   [&](const ShowError& u) {
                       w.set_busy(false);
                       // An action left from an earlier failure would otherwise stand beside a
                       // message it has nothing to do with.
                       w.set_error_action({});
                       w.set_error_text(u.message);
                   },
                   [&](const ShowDisksPage&) { w.set_page(0); },
                   [&](const BeginBusy&) {
                       w.set_busy(true);
                       w.set_error_text({});
                   },
                   [&](const EndBusy&) { w.set_busy(false); },
                   [&](const ShowEngineReady&) { w.set_engine_status({}); },
                   [&](const ShowEngineNotReady& u) { w.set_engine_status(u.text); },
                   [&](const ShowDiskList& u) {
                       w.found_results()->set_rows(u.found_results);
                       w.set_selected_result(u.selected_result);
                       w.set_session_active(u.session_active);
                       w.disks()->set_rows(u.disks);
                       // The window has no empty state for the selection, so none becomes -1: an
                       // optional holding 2 gives 2, an empty one gives -1.
                       w.set_selected_disk(u.selected_disk.value_or(-1));
                       // Absent details mean no news: the window keeps those it has.
                       if (u.disk_details) w.set_disk_details(*u.disk_details);
                       w.set_results_folder(u.results_folder);
                       w.set_results_folder_note(u.results_folder_note);
                   },
                   [&](const ShowVolumeListReady&) {
                       w.set_busy(false);
                       w.set_status_line(ui_tr("只读打开"));
                   },
                   [&](const ClearStatusLine&) { w.set_status_line({}); },
                   [&](const ShowStatusLine& u) { w.set_status_line(u.text); },
                   [&](const ShowStatusText& u) { w.set_status_line(u.text); },
                   [&](const ClearFoundItems&) { w.found_items()->set_rows({}); },
                   [&](const ShowFoundItems& u) { w.found_items()->set_rows(u.items); },
                   [&](const ShowResultHeader& u) {
                       w.set_result_title(u.title);
                       w.set_result_source(u.source);
                       w.set_result_file_count(u.file_count);
                       w.set_result_folder(u.folder);
                   },
                   [&](const ShowResultsError& u) {
                       w.set_page(0);
                       w.set_busy(false);
                       w.set_error_text(u.message);
                       // Set only with this error; RetranslateError takes a non-empty action to
                       // mean that this offer is showing.
                       w.set_error_action(ui_tr("重新打开结果"));
                   },
                   [&](const EndSessionBehind&) {
                       w.set_page(0);
                       // The disk list that follows cannot say so when the engine is gone.
                       w.set_session_active(false);
                       w.set_release_disk_open(false);
                       w.set_leave_results_open(false);
                   },
                   [&](const AskReleaseDisk& u) {
                       // Named before it opens, so the question never appears with the disk asked
                       // about last time.
                       w.set_release_disk_name(u.disk_name);
                       w.set_release_disk_open(true);
                   },
                   [&](const CloseReleaseDisk&) { w.set_release_disk_open(false); },
                   [&](const CancelReleaseDisk&) {
                       // Differs from CloseReleaseDisk in also ending the busy state.
                       w.set_release_disk_open(false);
                       w.set_busy(false);
                   },
                   [&](const StartScanPage& u) {
                       w.set_busy(false);
                       w.set_page(1);
                       w.set_scan_title(u.title);
                       w.set_scan_subtitle(u.subtitle);
                       // Everything an earlier scan left is reset here, because UpdateScanProgress
                       // writes its optional values only when they are present; an old count or
                       // partition list would otherwise stay until the new scan sent its own.
                       w.set_scan_progress(0.0);
                       w.set_scan_indeterminate(true);
                       w.set_scan_status(ui_tr("正在启动…"));
                       w.set_scan_found_text({});
                       w.set_scan_progress_text({});
                       w.set_scan_finishing(false);
                       w.set_found_partitions({});
                       w.set_disk_waiting(false);
                   },
                   [&](const RetranslateScanPage& u) {
                       // Only words change: the bar, its indeterminate state and the finishing
                       // flag stay, so switching language does not disturb a running scan. The
                       // optional texts are replaced only when given.
                       w.set_scan_title(u.title);
                       w.set_scan_subtitle(u.subtitle);
                       w.set_scan_progress_text(u.elapsed);
                       if (u.status) w.set_scan_status(*u.status);
                       if (u.found) w.set_scan_found_text(*u.found);
                       if (u.found_partitions) w.set_found_partitions(*u.found_partitions);
                   },
                   [&](const UpdateScanProgress& u) {
                       w.set_scan_progress_text(u.progress_text);
                       // An empty optional means unchanged, not zero: after a fraction of 0.4, an
                       // update without one leaves the bar's value at 0.4. The indeterminate and
                       // waiting flags are written every time.
                       if (u.fraction) w.set_scan_progress(*u.fraction);
                       w.set_scan_indeterminate(u.indeterminate);
                       if (u.status_text) w.set_scan_status(*u.status_text);
                       if (u.found_text) w.set_scan_found_text(*u.found_text);
                       if (u.found_partitions) w.set_found_partitions(*u.found_partitions);
                       w.set_disk_waiting(u.disk_waiting);
                   },
                   [&](const ShowOpeningFoundPartition&) {
                       w.set_scan_status(ui_tr("正在停止查找，然后打开这个分区…"));
                   },
                   [&](const ShowPartitionSearchEnd& u) {
                       w.set_status_line(ui_tr(u.finished ? "分区查找完成" : "分区查找已停止"));
                   },
                   [&](const ShowScanFinishing& u) {
                       // A stopped scan gets its own words and keeps its bar where it was, say at
                       // 0.6; only a finished one is moved to 1.0.
                       w.set_scan_status(ui_tr(u.finished ? "扫描完成，正在打开结果…"
                                                         : "扫描已停止，正在打开已找到的文件…"));
                       // A scan read to its end fills its bar, also when the job's last line
                       // carried no fraction, so a reader hears it finish.
                       if (u.finished) {
                           w.set_scan_indeterminate(false);
                           w.set_scan_progress(1.0);
                       }
                       // Stays set until the next StartScanPage clears it.
                       w.set_scan_finishing(true);
                   },
                   [&](const ShowForgetResult& u) {
                       // Takes a function instead of text, so the words are made when it runs. It
                       // holds its own copy of the error maker, since `u` does not outlive this
                       // call; an empty maker means the erase succeeded.
                       w.show_forget_result([make = u.error] {
                           return make ? format_q("没能删除：{0}", ui_text(make()))
                                       : ui_tr("已删除这台电脑的使用统计、反馈联系方式和分享记录。");
                       });
                       // The window comes first, so it sees the erase end and says its answer.
                       w.set_settings_open(true);
                       w.set_forget_running(false);
                   },
                   [&](const ShowFeedbackResult& u) {
                       // Sending ends whatever the outcome. Then one of three answers follows: a
                       // failure, with empty text if no error maker came; a receipt without a
                       // ticket; or a receipt naming the ticket.
                       feedback.set_sending(false);
                       if (!u.ok)
                           feedback.show_send_error([make = u.error] { return make ? ui_text(make()) : QString(); });
                       else if (u.ticket.isEmpty())
                           feedback.show_send_result([] { return ui_tr("已收到你的反馈，感谢支持！"); });
                       else
                           feedback.show_send_result([ticket = u.ticket] {
                               // A ticket "A17" takes the place of {0}. The closure keeps its own
                               // copy, as it may run after the update is gone.
                               return format_q("已收到你的反馈（单号：{0}），感谢支持！", ticket);
                           });
                   },
                   [&](const OfferUpdate& u) {
                       w.set_update_link(u.link);
                       w.set_update_version(u.version);
                   },
                   [&](const ShowSortState& u) {
                       w.set_sort_column(u.column);
                       w.set_sort_descending(u.descending);
                   },
                   [&](ShowListing& u) {
                       w.set_page(2);
                       w.set_busy(false);
                       // An empty message leaves the present one standing; ShowBrowseMessage is
                       // the way to clear it.
                       if (!u.message.isEmpty()) w.set_browse_message(u.message);
                       // With an order, the model gets just that and the selection, and `files` is
                       // not read. Without one, the update's rows are moved into the model.
                       if (u.order) {
                           w.files()->start_listing(*u.order, u.selection);
                       } else {
                           // Up one level or more: the folder left is the crumb after the
                           // last one kept.
                           const QStringList before = w.crumbs();
                           // From [C, Photos, Trip] to [C, Photos], the new crumbs are shorter and
                           // a prefix of the old, so before[2], "Trip", is passed on as the folder
                           // left. [C, Music] is shorter but no prefix, and the same or a deeper
                           // path is not shorter; both pass an empty name. The size test must come
                           // first: it keeps std::equal and the index inside `before`.
                           const bool up = u.crumbs.size() < before.size() &&
                                           std::equal(u.crumbs.begin(), u.crumbs.end(), before.begin());
                           w.files()->start_listing(std::move(u.files), up ? before[u.crumbs.size()] : QString());
                       }
                       // Must follow the comparison above: set earlier, the old crumbs would equal
                       // the new and no move up would be seen.
                       w.set_crumbs(u.crumbs);
                       w.set_selected_count(0);
                       w.set_listing_status(u.count_text);
                       w.set_browse_title(u.title);
                       w.set_category(u.category);
                       // The preview belonged to an item of the listing before, so all its texts
                       // and flags are cleared. The picture itself stays set but is no longer
                       // marked as the thing to show.
                       w.set_preview_is_image(false);
                       w.set_preview_text({});
                       w.set_preview_name({});
                       w.set_preview_details({});
                       w.set_preview_modified({});
                       w.set_preview_location({});
                       w.set_preview_loading(false);
                       w.set_preview_wait({});
                       // Asked for last, once the new rows and texts are in place, so the frame
                       // waited for comes after them. The closure keeps its own copy of `drawn`,
                       // because the update is gone by then.
                       if (u.drawn) w.frames().after_next_frame([drawn = u.drawn] { drawn->drawn(); });
                   },
                   [&](RefreshListing& u) {
                       // Given changes, only selection and thumbnails are touched and the rows
                       // stay; otherwise all rows are replaced. Either way the page, crumbs and
                       // preview are left alone, unlike in ShowListing.
                       if (u.changes) {
                           w.files()->set_selection(u.changes->selection);
                           w.files()->set_thumbnails(u.changes->thumbnails);
                       } else {
                           w.files()->set_rows(std::move(u.files));
                       }
                       w.set_selected_count(u.selected_count);
                       w.set_listing_status(u.status_text);
                   },
                   [&](const ShowPreviewInfo& u) {
                       w.set_preview_name(u.name);
                       w.set_preview_details(u.details);
                       w.set_preview_modified(u.modified);
                       w.set_preview_location(u.location);
                       // Drops the content of the item shown before. ShowPreviewText or
                       // ShowPreviewImage follows with the new content and ends the loading state;
                       // the text handler does not reset the image flag itself, so it relies on
                       // this line.
                       w.set_preview_is_image(false);
                       w.set_preview_text({});
                       w.set_preview_loading(u.loading);
                       w.set_preview_wait({});
                   },
                   [&](const ShowPreviewWait& u) { w.set_preview_wait(u.line); },
                   [&](const ShowPreviewText& u) {
                       w.set_preview_text(u.text);
                       w.set_preview_loading(false);
                       w.set_preview_wait({});
                   },
                   [&](const ShowPreviewImage& u) {
                       // The picture goes in before the flag, so turning to image view does not
                       // show the previous picture.
                       w.set_preview_image(u.picture);
                       w.set_preview_is_image(true);
                       w.set_preview_loading(false);
                       w.set_preview_wait({});
                   },
                   [&](const RetranslatePreviewDetails& u) {
                       w.set_preview_details(u.details);
                       w.set_preview_location(u.location);
                   },
                   [&](const StartCopy&) {
                       w.set_copying(true);
                       w.set_copy_result({});
                       w.set_copy_progress(0.0);
                       w.set_copy_indeterminate(true);
                       w.set_copy_status(ui_tr("正在列出要恢复的文件…"));
                       // One waiting flag serves scan, copy and imaging, so a copy clears it at
                       // its start and at its end.
                       w.set_disk_waiting(false);
                   },
                   [&](const CopyProgress& u) {
                       w.set_copy_status(u.status);
                       // Here a missing fraction itself makes the bar indeterminate: 0.3 gives a
                       // steady bar at 0.3, and a following update without one turns it
                       // indeterminate while the value stays 0.3.
                       w.set_copy_indeterminate(!u.fraction);
                       if (u.fraction) w.set_copy_progress(*u.fraction);
                       w.set_disk_waiting(u.disk_waiting);
                   },
                   [&](const EndCopy& u) {
                       w.set_copying(false);
                       w.set_disk_waiting(false);
                       w.set_copy_result(u.result);
                       w.set_copy_clean(u.clean);
                       w.set_copy_report_ready(u.report_ready);
                   },
                   [&](const ShowHealth& u) {
                       // Closed by the user during the test: its result does not bring the
                       // dialog back; the next test does.
                       const bool dropped = w.health_testing() && !w.disk_tools_open();
                       w.set_health_disk(u.disk);
                       w.set_health_verdict(u.verdict);
                       w.set_health_state(u.state);
                       w.set_health_report(u.report);
                       // Overwrites the flag that `dropped` was worked out from, so that check has
                       // to stay above.
                       w.set_health_testing(u.testing);
                       // An update with testing true opens the dialog in any case. A result opens
                       // it too, unless a test was running and the dialog had been closed
                       // meanwhile.
                       if (u.testing || !dropped) w.set_disk_tools_open(true);
                   },
                   [&](const RetranslateHealth& u) {
                       // Replaces words only; the verdict's state and the testing flag stay, and a
                       // closed dialog stays closed.
                       w.set_health_disk(u.disk);
                       w.set_health_verdict(u.verdict);
                       w.set_health_report(u.report);
                   },
                   [&](const OpenImaging&) { w.set_imaging_open(true); },
                   [&](const ShowImaging& u) {
                       // Fills the imaging dialog without opening it. Every value is written each
                       // time, so an update must carry the full state.
                       w.set_imaging_disk(u.disk);
                       w.set_imaging_status(u.status);
                       w.set_imaging_progress(u.fraction);
                       w.set_imaging_has_image(u.has_image);
                       w.set_imaging_action(u.action);
                       w.set_imaging_running(u.running);
                       w.set_imaging_running_text(u.running_text);
                       w.set_imaging_can_start(u.can_start);
                       w.set_imaging_can_use(u.can_use);
                       w.set_disk_waiting(u.disk_waiting);
                   },
                   [&](const UseImageDone&) {
                       w.set_imaging_open(false);
                       w.set_page(0);
                   },
                   [&](const OpenLeaveResults&) { w.set_leave_results_open(true); },
                   [&](const CloseLeaveResults&) { w.set_leave_results_open(false); },
                   [&](const EndSessionDone&) {
                       // Leaves the session flag and the open questions as they are;
                       // EndSessionBehind is the one that resets those.
                       w.set_page(0);
                       w.set_browse_title({});
                   },
                   [&](const ClearError&) {
                       w.set_error_text({});
                       w.set_error_action({});
                   },
                   [&](const StartErrorAction&) { w.set_busy(true); },
                   [&](const ShowCrumbs& u) {
                       // The next ShowListing compares its path with these crumbs to tell whether
                       // it went up.
                       w.set_crumbs(u.crumbs);
                       w.set_browse_title(u.title);
                   },
                   [&](const ShowBrowseMessage& u) { w.set_browse_message(u.message); },
                   [&](const ShowListingWait& u) {
                       // Busy lasts until a later update ends it, normally ShowListing or
                       // ShowError.
                       w.set_busy(true);
                       w.set_listing_status(u.text);
                   },
                   [&](const RetranslateError& u) {
                       w.set_error_text(u.message);
                       // The one action the line offers: a result that did not open, opened again.
                       if (!w.error_action().isEmpty()) w.set_error_action(ui_tr("重新打开结果"));
                   },
               },
               kind);
}

// The handle shares the poster's state, so the returned function may outlive the poster.
// `feedback` is held by reference and must outlive every update still to be applied.
PostUpdate update_poster(UiPoster::Handle handle, Feedback& feedback) {
    return [handle = std::move(handle), &feedback](UiUpdateKind kind) {
        // `mutable` lets the closure move its update out. Without it std::move would yield a const
        // value, the copying overload would be chosen, and each listing's rows would be copied on
        // the UI thread. Having given its update away, the closure is good for one run.
        handle.post([kind = std::move(kind), &feedback](MainWindow& window) mutable {
            apply_update(window, feedback, std::move(kind));
        });
    };
}

}  // namespace apps
