// The changes the worker and the helper threads ask of the window, one type per kind. They are
// posted to the UI thread and applied there; an absent optional value leaves its slot as it is.
// Fixed texts are translated when the update is applied.
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apps/recovery/ui/backend/disk_details.hpp"
#include "apps/recovery/ui/backend/file_rows_model.hpp"
#include "apps/recovery/ui/backend/main_window_rows.hpp"
#include "apps/recovery/worker/drawn_notice.hpp"

namespace apps {

namespace update {

struct ShowError {
    QString message;
};
struct ShowDisksPage {};
struct BeginBusy {};
struct EndBusy {};
struct ShowEngineReady {};
// The engine line's whole text ("后台服务未就绪：{0}" filled in by the worker).
struct ShowEngineNotReady {
    QString text;
};
struct ShowDiskList {
    std::optional<int> selected_disk;  // absent: none selected
    std::vector<DiskListEntry> found_results;
    std::vector<DiskListEntry> disks;
    QString results_folder;
    QString results_folder_note;
    std::optional<DiskDetails> disk_details;
    int selected_result = -1;
    bool session_active = false;
};
struct ShowVolumeListReady {};
struct ClearStatusLine {};
struct ShowStatusLine {
    QString text;
};
struct ShowStatusText {
    QString text;
};
struct ClearFoundItems {};
struct ShowFoundItems {
    std::vector<SideListRow> items;
};
struct ShowResultHeader {
    QString title, source, file_count, folder;
};
struct ShowResultsError {
    QString message;
};
struct EndSessionBehind {};
struct AskReleaseDisk {
    QString disk_name;
};
struct CloseReleaseDisk {};
struct CancelReleaseDisk {};
struct StartScanPage {
    QString title, subtitle;
};
// The scan page's texts alone, made again in another language; an absent line stays as shown.
struct RetranslateScanPage {
    QString title, subtitle, elapsed;
    std::optional<QString> status, found;
    std::optional<QStringList> found_partitions;
};
struct UpdateScanProgress {
    QString progress_text;
    std::optional<QString> status_text;
    std::optional<QString> found_text;
    std::optional<QStringList> found_partitions;
    bool indeterminate = false;
    std::optional<double> fraction;
    // The status is the line that counts a wait on the disk.
    bool disk_waiting = false;
};
struct ShowOpeningFoundPartition {};
struct ShowPartitionSearchEnd {
    bool finished;
};
struct ShowScanFinishing {
    bool finished;
};
struct ShowForgetResult {
    // Makes the refusal's text in the language of the moment; none: erased.
    std::function<std::string()> error;
};
struct ShowFeedbackResult {
    bool ok;
    QString ticket;
    // Makes the refusal's text in the language of the moment.
    std::function<std::string()> error;
};
struct OfferUpdate {
    QString link, version;
};
struct ShowSortState {
    int column;
    bool descending;
};
struct ShowListing {
    QString message;
    std::vector<FileRow> files;
    QStringList crumbs;
    QString count_text, title;
    int category = 0;
    // Present when the window's rows stay and only their order changes: row i takes the one at
    // order[i]; `files` is empty and `selection` the selected rows of the new order.
    std::optional<std::vector<std::uint32_t>> order;
    std::vector<RowRun> selection;
    // Told once these rows were drawn, where the worker waits for them.
    std::shared_ptr<DrawnNotice> drawn;
};
// What changed in the window's rows when they themselves stay.
struct RowChanges {
    std::vector<RowRun> selection;                    // the whole selection
    // Rows with a new picture (null: none).
    std::vector<std::pair<int, CompactPicture>> thumbnails;
};
struct RefreshListing {
    std::vector<FileRow> files;  // every row again, unless `changes` says what changed
    QString status_text;
    int selected_count = 0;
    std::optional<RowChanges> changes;
};
struct ShowPreviewInfo {
    QString name, details, modified, location;
    // The entry's picture or text is being read: the pane waits for it, saying nothing yet.
    bool loading = false;
};
// The preview waits on the disk: the line that counts the wait.
struct ShowPreviewWait {
    QString line;
};
struct ShowPreviewText {
    QString text;
};
struct ShowPreviewImage {
    QImage picture;
};
struct RetranslatePreviewDetails {
    QString details, location;
};
struct StartCopy {};
struct CopyProgress {
    QString status;
    std::optional<double> fraction;
    // The status says the copy waits on the disk.
    bool disk_waiting = false;
};
struct EndCopy {
    QString result;
    bool clean;
    bool report_ready;
};
struct ShowHealth {
    QString disk, verdict, report, state;
    bool testing;
};
// The disk test's texts alone, made again in another language: the dialog stays as it is.
struct RetranslateHealth {
    QString disk, verdict, report;
};
struct OpenImaging {};
struct ShowImaging {
    QString disk, status, running_text, action;
    double fraction = 0.0;
    bool has_image = false, running = false, can_start = false, can_use = false;
    // The running line counts a wait on the disk.
    bool disk_waiting = false;
};
struct UseImageDone {};
struct OpenLeaveResults {};
struct CloseLeaveResults {};
struct EndSessionDone {};
struct ClearError {};
struct StartErrorAction {};
// The path bar's crumbs alone, as after a change of language.
struct ShowCrumbs {
    QStringList crumbs;
    QString title;  // the bottom line's title, in the language of the crumbs
};
// The summary given with a listing alone, as after a change of language.
struct ShowBrowseMessage {
    QString message;
};
// A listing that waits on the disk: the window is busy and the listing's line counts the wait.
struct ShowListingWait {
    QString text;
};
// The error line's text alone, made again in another language: its action stays.
struct RetranslateError {
    QString message;
};

}  // namespace update

using UiUpdateKind = std::variant<
    update::ShowError, update::ShowDisksPage, update::BeginBusy, update::EndBusy,
    update::ShowEngineReady, update::ShowEngineNotReady, update::ShowDiskList,
    update::ShowVolumeListReady, update::ClearStatusLine, update::ShowStatusLine,
    update::ShowStatusText, update::ClearFoundItems, update::ShowFoundItems,
    update::ShowResultHeader, update::ShowResultsError, update::EndSessionBehind,
    update::AskReleaseDisk, update::CloseReleaseDisk, update::CancelReleaseDisk,
    update::StartScanPage, update::RetranslateScanPage, update::UpdateScanProgress, update::ShowOpeningFoundPartition,
    update::ShowPartitionSearchEnd, update::ShowScanFinishing, update::ShowForgetResult,
    update::ShowFeedbackResult, update::OfferUpdate, update::ShowSortState, update::ShowListing,
    update::RefreshListing, update::ShowPreviewInfo, update::ShowPreviewWait, update::ShowPreviewText,
    update::ShowPreviewImage, update::RetranslatePreviewDetails, update::StartCopy,
    update::CopyProgress, update::EndCopy, update::ShowHealth, update::RetranslateHealth, update::OpenImaging,
    update::ShowImaging, update::UseImageDone, update::OpenLeaveResults, update::CloseLeaveResults,
    update::EndSessionDone, update::ClearError, update::StartErrorAction, update::ShowCrumbs,
    update::ShowBrowseMessage, update::ShowListingWait, update::RetranslateError>;

}  // namespace apps
