// The contract between the main window and the application: every state the window shows is
// a property here, written by the application, and every user action is a signal the
// application handles. QML reaches it as the singleton `MainWindow` of "Kestrelvane.Globals".
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

#include "apps/recovery/ui/backend/disk_details.hpp"
#include "apps/recovery/ui/backend/file_rows_model.hpp"
#include "apps/recovery/ui/backend/frame_watch.hpp"
#include "apps/recovery/ui/backend/main_window_rows.hpp"

namespace apps {

// Keeps the window's state as stored values and reports changes to QML. Single values go through
// assign, which stores and emits when the new value differs; lists live in model members that QML
// gets as CONSTANT pointers. User actions travel the other way, as signals that alter nothing here
// by themselves, so the state moves when a handler calls a setter back. Two texts, the error line
// and the erase's answer, can also be kept as functions so that retranslate can build them afresh.
// Nothing locks, so writes belong on the GUI thread, where QML reads.
class MainWindow : public QObject {
    Q_OBJECT
    // List models: the application replaces their rows; a change applies row by row.
    Q_PROPERTY(apps::DiskListModel* disks READ disks CONSTANT)
    Q_PROPERTY(apps::DiskListModel* foundResults READ found_results CONSTANT)
    Q_PROPERTY(apps::FileRowsModel* files READ files CONSTANT)
    Q_PROPERTY(apps::SideListModel* foundItems READ found_items CONSTANT)
    Q_PROPERTY(apps::CaptionListModel* crumbs READ crumbs_model CONSTANT)
    Q_PROPERTY(apps::CaptionListModel* foundPartitions READ found_partitions_model CONSTANT)
    // Window state and notices
    Q_PROPERTY(int page READ page WRITE set_page NOTIFY pageChanged)
    Q_PROPERTY(bool busy READ busy WRITE set_busy NOTIFY busyChanged)
    Q_PROPERTY(
        bool sessionActive READ session_active WRITE set_session_active NOTIFY sessionActiveChanged)
    Q_PROPERTY(
        QString engineStatus READ engine_status WRITE set_engine_status NOTIFY engineStatusChanged)
    Q_PROPERTY(QString errorText READ error_text WRITE set_error_text NOTIFY errorTextChanged)
    Q_PROPERTY(
        QString errorAction READ error_action WRITE set_error_action NOTIFY errorActionChanged)
    Q_PROPERTY(bool maximized READ maximized WRITE set_maximized NOTIFY maximizedChanged)
    Q_PROPERTY(
        QString browseTitle READ browse_title WRITE set_browse_title NOTIFY browseTitleChanged)
    Q_PROPERTY(QString statusLine READ status_line WRITE set_status_line NOTIFY statusLineChanged)
    // Sidebar
    Q_PROPERTY(
        int selectedDisk READ selected_disk WRITE set_selected_disk NOTIFY selectedDiskChanged)
    Q_PROPERTY(int selectedResult READ selected_result WRITE set_selected_result NOTIFY
                   selectedResultChanged)
    // Disk page, method choice and update offer
    Q_PROPERTY(
        apps::DiskDetails diskDetails READ disk_details WRITE set_disk_details NOTIFY diskDetailsChanged)
    Q_PROPERTY(QString resultsFolder READ results_folder WRITE set_results_folder NOTIFY
                   resultsFolderChanged)
    Q_PROPERTY(QString resultsFolderNote READ results_folder_note WRITE set_results_folder_note
                   NOTIFY resultsFolderNoteChanged)
    Q_PROPERTY(int scanMethod READ scan_method WRITE set_scan_method NOTIFY scanMethodChanged)
    Q_PROPERTY(QString scanMethodName READ scan_method_name WRITE set_scan_method_name NOTIFY
                   scanMethodNameChanged)
    Q_PROPERTY(bool carvePhotos READ carve_photos WRITE set_carve_photos NOTIFY carvePhotosChanged)
    Q_PROPERTY(bool carveVideos READ carve_videos WRITE set_carve_videos NOTIFY carveVideosChanged)
    Q_PROPERTY(bool carveMusic READ carve_music WRITE set_carve_music NOTIFY carveMusicChanged)
    Q_PROPERTY(bool carveDocuments READ carve_documents WRITE set_carve_documents NOTIFY
                   carveDocumentsChanged)
    Q_PROPERTY(
        bool carveArchives READ carve_archives WRITE set_carve_archives NOTIFY carveArchivesChanged)
    Q_PROPERTY(QString updateVersion READ update_version WRITE set_update_version NOTIFY
                   updateVersionChanged)
    Q_PROPERTY(QString updateLink READ update_link WRITE set_update_link NOTIFY updateLinkChanged)
    // Scan page
    Q_PROPERTY(QString scanTitle READ scan_title WRITE set_scan_title NOTIFY scanTitleChanged)
    Q_PROPERTY(
        QString scanSubtitle READ scan_subtitle WRITE set_scan_subtitle NOTIFY scanSubtitleChanged)
    Q_PROPERTY(QString scanStatus READ scan_status WRITE set_scan_status NOTIFY scanStatusChanged)
    Q_PROPERTY(QString scanProgressText READ scan_progress_text WRITE set_scan_progress_text NOTIFY
                   scanProgressTextChanged)
    Q_PROPERTY(QString scanFoundText READ scan_found_text WRITE set_scan_found_text NOTIFY
                   scanFoundTextChanged)
    Q_PROPERTY(
        double scanProgress READ scan_progress WRITE set_scan_progress NOTIFY scanProgressChanged)
    Q_PROPERTY(bool scanIndeterminate READ scan_indeterminate WRITE set_scan_indeterminate NOTIFY
                   scanIndeterminateChanged)
    Q_PROPERTY(
        bool scanFinishing READ scan_finishing WRITE set_scan_finishing NOTIFY scanFinishingChanged)
    // Results browser, preview and copy
    Q_PROPERTY(int category READ category WRITE set_category NOTIFY categoryChanged)
    Q_PROPERTY(bool gridView READ grid_view WRITE set_grid_view NOTIFY gridViewChanged)
    Q_PROPERTY(int sortColumn READ sort_column WRITE set_sort_column NOTIFY sortColumnChanged)
    Q_PROPERTY(bool sortDescending READ sort_descending WRITE set_sort_descending NOTIFY
                   sortDescendingChanged)
    Q_PROPERTY(
        int selectedCount READ selected_count WRITE set_selected_count NOTIFY selectedCountChanged)
    Q_PROPERTY(QString listingStatus READ listing_status WRITE set_listing_status NOTIFY
                   listingStatusChanged)
    Q_PROPERTY(QString browseMessage READ browse_message WRITE set_browse_message NOTIFY
                   browseMessageChanged)
    Q_PROPERTY(
        QString resultTitle READ result_title WRITE set_result_title NOTIFY resultTitleChanged)
    Q_PROPERTY(
        QString resultSource READ result_source WRITE set_result_source NOTIFY resultSourceChanged)
    Q_PROPERTY(QString resultFileCount READ result_file_count WRITE set_result_file_count NOTIFY
                   resultFileCountChanged)
    Q_PROPERTY(
        QString resultFolder READ result_folder WRITE set_result_folder NOTIFY resultFolderChanged)
    Q_PROPERTY(
        QString previewName READ preview_name WRITE set_preview_name NOTIFY previewNameChanged)
    Q_PROPERTY(QString previewDetails READ preview_details WRITE set_preview_details NOTIFY
                   previewDetailsChanged)
    Q_PROPERTY(QString previewModified READ preview_modified WRITE set_preview_modified NOTIFY
                   previewModifiedChanged)
    Q_PROPERTY(QString previewLocation READ preview_location WRITE set_preview_location NOTIFY
                   previewLocationChanged)
    Q_PROPERTY(
        QString previewText READ preview_text WRITE set_preview_text NOTIFY previewTextChanged)
    Q_PROPERTY(
        QImage previewImage READ preview_image WRITE set_preview_image NOTIFY previewImageChanged)
    // Changes with the picture: the image preview's address.
    Q_PROPERTY(QString previewImageKey READ preview_image_key NOTIFY previewImageChanged)
    Q_PROPERTY(bool previewIsImage READ preview_is_image WRITE set_preview_is_image NOTIFY
                   previewIsImageChanged)
    // The preview of the entry shown is still being read; the line that counts its wait on the
    // disk, else empty.
    Q_PROPERTY(bool previewLoading READ preview_loading WRITE set_preview_loading NOTIFY previewLoadingChanged)
    Q_PROPERTY(QString previewWait READ preview_wait WRITE set_preview_wait NOTIFY previewWaitChanged)
    Q_PROPERTY(bool copying READ copying WRITE set_copying NOTIFY copyingChanged)
    // The scan, the copy or the imaging pass waits on the disk (its line counts the wait).
    Q_PROPERTY(bool diskWaiting READ disk_waiting WRITE set_disk_waiting NOTIFY diskWaitingChanged)
    Q_PROPERTY(bool copyIndeterminate READ copy_indeterminate WRITE set_copy_indeterminate NOTIFY
                   copyIndeterminateChanged)
    Q_PROPERTY(QString copyStatus READ copy_status WRITE set_copy_status NOTIFY copyStatusChanged)
    Q_PROPERTY(
        double copyProgress READ copy_progress WRITE set_copy_progress NOTIFY copyProgressChanged)
    Q_PROPERTY(QString copyResult READ copy_result WRITE set_copy_result NOTIFY copyResultChanged)
    Q_PROPERTY(bool copyClean READ copy_clean WRITE set_copy_clean NOTIFY copyCleanChanged)
    Q_PROPERTY(bool copyReportReady READ copy_report_ready WRITE set_copy_report_ready NOTIFY
                   copyReportReadyChanged)
    // Disk tools
    Q_PROPERTY(bool diskToolsOpen READ disk_tools_open WRITE set_disk_tools_open NOTIFY
                   diskToolsOpenChanged)
    Q_PROPERTY(bool imagingOpen READ imaging_open WRITE set_imaging_open NOTIFY imagingOpenChanged)
    Q_PROPERTY(QString healthDisk READ health_disk WRITE set_health_disk NOTIFY healthDiskChanged)
    Q_PROPERTY(QString healthVerdict READ health_verdict WRITE set_health_verdict NOTIFY
                   healthVerdictChanged)
    Q_PROPERTY(
        QString healthReport READ health_report WRITE set_health_report NOTIFY healthReportChanged)
    Q_PROPERTY(
        QString healthState READ health_state WRITE set_health_state NOTIFY healthStateChanged)
    Q_PROPERTY(
        bool healthTesting READ health_testing WRITE set_health_testing NOTIFY healthTestingChanged)
    Q_PROPERTY(
        QString imagingDisk READ imaging_disk WRITE set_imaging_disk NOTIFY imagingDiskChanged)
    Q_PROPERTY(QString imagingStatus READ imaging_status WRITE set_imaging_status NOTIFY
                   imagingStatusChanged)
    Q_PROPERTY(QString imagingRunningText READ imaging_running_text WRITE set_imaging_running_text
                   NOTIFY imagingRunningTextChanged)
    Q_PROPERTY(QString imagingAction READ imaging_action WRITE set_imaging_action NOTIFY
                   imagingActionChanged)
    Q_PROPERTY(double imagingProgress READ imaging_progress WRITE set_imaging_progress NOTIFY
                   imagingProgressChanged)
    Q_PROPERTY(bool imagingHasImage READ imaging_has_image WRITE set_imaging_has_image NOTIFY
                   imagingHasImageChanged)
    Q_PROPERTY(bool imagingCanUse READ imaging_can_use WRITE set_imaging_can_use NOTIFY
                   imagingCanUseChanged)
    Q_PROPERTY(bool imagingCanStart READ imaging_can_start WRITE set_imaging_can_start NOTIFY
                   imagingCanStartChanged)
    Q_PROPERTY(bool imagingRunning READ imaging_running WRITE set_imaging_running NOTIFY
                   imagingRunningChanged)
    // Dialogs and settings
    Q_PROPERTY(
        bool settingsOpen READ settings_open WRITE set_settings_open NOTIFY settingsOpenChanged)
    Q_PROPERTY(bool releaseDiskOpen READ release_disk_open WRITE set_release_disk_open NOTIFY
                   releaseDiskOpenChanged)
    Q_PROPERTY(QString releaseDiskName READ release_disk_name WRITE set_release_disk_name NOTIFY
                   releaseDiskNameChanged)
    Q_PROPERTY(bool leaveResultsOpen READ leave_results_open WRITE set_leave_results_open NOTIFY
                   leaveResultsOpenChanged)
    Q_PROPERTY(bool endSessionOpen READ end_session_open WRITE set_end_session_open NOTIFY
                   endSessionOpenChanged)
    Q_PROPERTY(bool closeConfirmOpen READ close_confirm_open WRITE set_close_confirm_open NOTIFY
                   closeConfirmOpenChanged)
    Q_PROPERTY(bool welcomeOpen READ welcome_open WRITE set_welcome_open NOTIFY welcomeOpenChanged)
    Q_PROPERTY(
        bool checkUpdates READ check_updates WRITE set_check_updates NOTIFY checkUpdatesChanged)
    Q_PROPERTY(bool beta READ beta WRITE set_beta NOTIFY betaChanged)
    Q_PROPERTY(bool telemetry READ telemetry WRITE set_telemetry NOTIFY telemetryChanged)
    Q_PROPERTY(bool welcomeTelemetry READ welcome_telemetry WRITE set_welcome_telemetry NOTIFY
                   welcomeTelemetryChanged)
    Q_PROPERTY(
        QString forgetResult READ forget_result WRITE set_forget_result NOTIFY forgetResultChanged)
    Q_PROPERTY(
        bool forgetRunning READ forget_running WRITE set_forget_running NOTIFY forgetRunningChanged)

  public:
    // The starting state comes from the member initialisers below, so no change signal is emitted
    // here. A setter called later with that same starting value is silent too, and bindings take
    // their first value by reading the property.
    explicit MainWindow(QObject* parent = nullptr) : QObject(parent) {}

    // Points at a member: the address stays the same for the window's whole life, which is what
    // lets the property be CONSTANT. The caller must neither delete it nor keep it longer than the
    // window.
    DiskListModel* disks() { return &disks_; }
    DiskListModel* found_results() { return &found_results_; }
    FileRowsModel* files() { return &files_; }
    // Lets code that holds a const MainWindow read the rows. The const is carried on to the model,
    // so such code cannot call its non-const methods.
    const FileRowsModel* files() const { return &files_; }
    // Told of the window's frames by whoever shows it.
    FrameWatch& frames() { return frames_; }
    SideListModel* found_items() { return &found_items_; }

    int page() const { return page_; }
    // Setting the page already shown emits nothing, so this cannot be used to make QML load the
    // same page afresh. The number isn't range checked here.
    void set_page(int value) { assign(page_, value, &MainWindow::pageChanged); }
    bool busy() const { return busy_; }
    void set_busy(bool value) { assign(busy_, value, &MainWindow::busyChanged); }
    bool session_active() const { return session_active_; }
    void set_session_active(bool value) {
        assign(session_active_, value, &MainWindow::sessionActiveChanged);
    }
    QString engine_status() const { return engine_status_; }
    void set_engine_status(const QString& value) {
        assign(engine_status_, value, &MainWindow::engineStatusChanged);
    }
    QString error_text() const { return error_text_; }
    void set_error_text(const QString& value) {
        // Dropped before the text is stored, so a plain text that replaces a made one isn't
        // overwritten at the next retranslate. It is dropped even if both texts are equal, since
        // assign then returns early. Coming first, it also cannot wipe a maker that a handler of
        // errorTextChanged stores.
        error_text_maker_ = nullptr;
        assign(error_text_, value, &MainWindow::errorTextChanged);
    }
    // An error line the window makes itself (the worker's are made again by the worker): kept as
    // what makes it, until another text takes the line.
    void show_error_text(std::function<QString()> make) {
        // Must run before the line below, as set_error_text clears the stored maker. make is
        // called straight away, so it must not be empty: an empty std::function throws
        // std::bad_function_call when called.
        set_error_text(make());
        // Kept beyond this call, so whatever make captures by reference must outlive its stay
        // here. Moved last because the call above still needed it.
        error_text_maker_ = std::move(make);
    }
    QString error_action() const { return error_action_; }
    // The action isn't tied to the text: set_error_text leaves it as it is, so an error that needs
    // a different action, or none, has to write both.
    void set_error_action(const QString& value) {
        assign(error_action_, value, &MainWindow::errorActionChanged);
    }
    bool maximized() const { return maximized_; }
    // Records the window's state for QML and resizes nothing itself; a request to change it goes
    // out as toggleMaximize.
    void set_maximized(bool value) { assign(maximized_, value, &MainWindow::maximizedChanged); }
    QString browse_title() const { return browse_title_; }
    void set_browse_title(const QString& value) {
        assign(browse_title_, value, &MainWindow::browseTitleChanged);
    }
    QString status_line() const { return status_line_; }
    void set_status_line(const QString& value) {
        assign(status_line_, value, &MainWindow::statusLineChanged);
    }
    int selected_disk() const { return selected_disk_; }
    // Emits after a real move of the selection. Selecting the same index again is silent, even if
    // the row at that index has since been replaced in disks_.
    void set_selected_disk(int value) {
        assign(selected_disk_, value, &MainWindow::selectedDiskChanged);
    }
    int selected_result() const { return selected_result_; }
    // Kept apart from selected_disk_, so a choice in one list doesn't clear the choice in the
    // other; a caller that wants the two to exclude each other has to reset one to -1 itself.
    void set_selected_result(int value) {
        assign(selected_result_, value, &MainWindow::selectedResultChanged);
    }
    // Returns a copy, so C++ code that edits the result changes nothing until it passes it to
    // set_disk_details.
    DiskDetails disk_details() const { return disk_details_; }
    // The struct is compared and replaced as a whole: one differing field emits diskDetailsChanged
    // once and makes bindings on the other fields run again. DiskDetails therefore needs an
    // operator== that covers the fields QML shows, or a change in an uncovered one would be lost.
    void set_disk_details(const DiskDetails& value) {
        assign(disk_details_, value, &MainWindow::diskDetailsChanged);
    }
    QString results_folder() const { return results_folder_; }
    void set_results_folder(const QString& value) {
        assign(results_folder_, value, &MainWindow::resultsFolderChanged);
    }
    QString results_folder_note() const { return results_folder_note_; }
    void set_results_folder_note(const QString& value) {
        assign(results_folder_note_, value, &MainWindow::resultsFolderNoteChanged);
    }
    int scan_method() const { return scan_method_; }
    // The number and scan_method_name_ are stored apart and neither updates the other, so a change
    // of method takes both setters. Between the two calls QML can briefly see the new number
    // beside the old name.
    void set_scan_method(int value) { assign(scan_method_, value, &MainWindow::scanMethodChanged); }
    QString scan_method_name() const { return scan_method_name_; }
    void set_scan_method_name(const QString& value) {
        assign(scan_method_name_, value, &MainWindow::scanMethodNameChanged);
    }
    bool carve_photos() const { return carve_photos_; }
    // One of five independent switches. Nothing here insists that at least one stays on, so the
    // five can all be false when startScan is emitted.
    void set_carve_photos(bool value) {
        assign(carve_photos_, value, &MainWindow::carvePhotosChanged);
    }
    bool carve_videos() const { return carve_videos_; }
    void set_carve_videos(bool value) {
        assign(carve_videos_, value, &MainWindow::carveVideosChanged);
    }
    bool carve_music() const { return carve_music_; }
    void set_carve_music(bool value) {
        assign(carve_music_, value, &MainWindow::carveMusicChanged);
    }
    bool carve_documents() const { return carve_documents_; }
    void set_carve_documents(bool value) {
        assign(carve_documents_, value, &MainWindow::carveDocumentsChanged);
    }
    bool carve_archives() const { return carve_archives_; }
    void set_carve_archives(bool value) {
        assign(carve_archives_, value, &MainWindow::carveArchivesChanged);
    }
    QString update_version() const { return update_version_; }
    // Version and link go out as two signals. If the offer is shown by one of them, writing that
    // one last means the other is already in place when its bindings run.
    void set_update_version(const QString& value) {
        assign(update_version_, value, &MainWindow::updateVersionChanged);
    }
    QString update_link() const { return update_link_; }
    void set_update_link(const QString& value) {
        assign(update_link_, value, &MainWindow::updateLinkChanged);
    }
    QString scan_title() const { return scan_title_; }
    void set_scan_title(const QString& value) {
        assign(scan_title_, value, &MainWindow::scanTitleChanged);
    }
    QString scan_subtitle() const { return scan_subtitle_; }
    void set_scan_subtitle(const QString& value) {
        assign(scan_subtitle_, value, &MainWindow::scanSubtitleChanged);
    }
    QString scan_status() const { return scan_status_; }
    void set_scan_status(const QString& value) {
        assign(scan_status_, value, &MainWindow::scanStatusChanged);
    }
    QString scan_progress_text() const { return scan_progress_text_; }
    // Takes finished text. It isn't worked out from scan_progress_, so the application has to
    // write both to keep the words and the number in step.
    void set_scan_progress_text(const QString& value) {
        assign(scan_progress_text_, value, &MainWindow::scanProgressTextChanged);
    }
    QString scan_found_text() const { return scan_found_text_; }
    void set_scan_found_text(const QString& value) {
        assign(scan_found_text_, value, &MainWindow::scanFoundTextChanged);
    }
    double scan_progress() const { return scan_progress_; }
    // Stored as given, with no clamp. Doubles are compared exactly, so 0.5 followed by 0.5000001
    // emits again, and a NaN would emit on every call because it never equals itself.
    void set_scan_progress(double value) {
        assign(scan_progress_, value, &MainWindow::scanProgressChanged);
    }
    bool scan_indeterminate() const { return scan_indeterminate_; }
    // Leaves scan_progress_ alone, so the last number is still there when the flag drops; write
    // the number first if the old one should not reappear.
    void set_scan_indeterminate(bool value) {
        assign(scan_indeterminate_, value, &MainWindow::scanIndeterminateChanged);
    }
    bool scan_finishing() const { return scan_finishing_; }
    void set_scan_finishing(bool value) {
        assign(scan_finishing_, value, &MainWindow::scanFinishingChanged);
    }
    // The pointer never changes, so the property has no NOTIFY; QML learns of new captions from
    // the model's own signals instead of one from this class.
    CaptionListModel* found_partitions_model() { return &found_partitions_; }
    // Read back out of the model, which holds the one copy this class keeps, so there is no second
    // list to bring up to date.
    QStringList found_partitions() const { return found_partitions_.captions(); }
    void set_found_partitions(const QStringList& value) { found_partitions_.set_captions(value); }
    CaptionListModel* crumbs_model() { return &crumbs_; }
    QStringList crumbs() const { return crumbs_.captions(); }
    void set_crumbs(const QStringList& value) { crumbs_.set_captions(value); }
    int category() const { return category_; }
    // Stores the choice and tells QML. It doesn't filter files_, whose rows the application has to
    // replace itself.
    void set_category(int value) { assign(category_, value, &MainWindow::categoryChanged); }
    bool grid_view() const { return grid_view_; }
    void set_grid_view(bool value) { assign(grid_view_, value, &MainWindow::gridViewChanged); }
    int sort_column() const { return sort_column_; }
    void set_sort_column(int value) { assign(sort_column_, value, &MainWindow::sortColumnChanged); }
    bool sort_descending() const { return sort_descending_; }
    // Column and direction are two writes and two signals, and neither reorders files_. When both
    // change, QML sees for a moment the new column with the old direction or the reverse,
    // depending on which is written first.
    void set_sort_descending(bool value) {
        assign(sort_descending_, value, &MainWindow::sortDescendingChanged);
    }
    int selected_count() const { return selected_count_; }
    // A number given by the application, not counted from files_, so it has to be set again
    // whenever the selection or the rows change.
    void set_selected_count(int value) {
        assign(selected_count_, value, &MainWindow::selectedCountChanged);
    }
    QString listing_status() const { return listing_status_; }
    void set_listing_status(const QString& value) {
        assign(listing_status_, value, &MainWindow::listingStatusChanged);
    }
    QString browse_message() const { return browse_message_; }
    void set_browse_message(const QString& value) {
        assign(browse_message_, value, &MainWindow::browseMessageChanged);
    }
    QString result_title() const { return result_title_; }
    void set_result_title(const QString& value) {
        assign(result_title_, value, &MainWindow::resultTitleChanged);
    }
    QString result_source() const { return result_source_; }
    void set_result_source(const QString& value) {
        assign(result_source_, value, &MainWindow::resultSourceChanged);
    }
    QString result_file_count() const { return result_file_count_; }
    // Text rather than a number: the application formats the count, so a change of language means
    // setting it again, as retranslate doesn't cover it.
    void set_result_file_count(const QString& value) {
        assign(result_file_count_, value, &MainWindow::resultFileCountChanged);
    }
    QString result_folder() const { return result_folder_; }
    void set_result_folder(const QString& value) {
        assign(result_folder_, value, &MainWindow::resultFolderChanged);
    }
    QString preview_name() const { return preview_name_; }
    // The preview's fields are set one at a time and none clears another. When the preview moves
    // to a different entry, a field not rewritten keeps showing the previous entry's value.
    void set_preview_name(const QString& value) {
        assign(preview_name_, value, &MainWindow::previewNameChanged);
    }
    QString preview_details() const { return preview_details_; }
    void set_preview_details(const QString& value) {
        assign(preview_details_, value, &MainWindow::previewDetailsChanged);
    }
    QString preview_modified() const { return preview_modified_; }
    void set_preview_modified(const QString& value) {
        assign(preview_modified_, value, &MainWindow::previewModifiedChanged);
    }
    QString preview_location() const { return preview_location_; }
    void set_preview_location(const QString& value) {
        assign(preview_location_, value, &MainWindow::previewLocationChanged);
    }
    QString preview_text() const { return preview_text_; }
    void set_preview_text(const QString& value) {
        assign(preview_text_, value, &MainWindow::previewTextChanged);
    }
    QImage preview_image() const { return preview_image_; }
    QString preview_image_key() const {
        // cacheKey identifies the image's contents, so a different picture gives a different
        // address and QML doesn't reuse a cached one. It goes out as text because a JavaScript
        // number is exact just up to 2^53, less than the key's 64 bits. A null image gives an
        // empty string.
        return preview_image_.isNull() ? QString() : QString::number(preview_image_.cacheKey());
    }
    void set_preview_image(const QImage& value) {
        // QImage compares pixels, so an identical picture decoded again is dropped: the old image
        // and its key stay and nothing is emitted. For equal pictures this can mean reading the
        // whole image.
        assign(preview_image_, value, &MainWindow::previewImageChanged);
    }
    bool preview_is_image() const { return preview_is_image_; }
    // Not worked out from preview_image_, so the flag can be set before the picture itself
    // arrives, while the image is still null.
    void set_preview_is_image(bool value) {
        assign(preview_is_image_, value, &MainWindow::previewIsImageChanged);
    }
    bool copying() const { return copying_; }
    void set_copying(bool value) { assign(copying_, value, &MainWindow::copyingChanged); }
    bool preview_loading() const { return preview_loading_; }
    void set_preview_loading(bool value) { assign(preview_loading_, value, &MainWindow::previewLoadingChanged); }
    QString preview_wait() const { return preview_wait_; }
    void set_preview_wait(const QString& value) { assign(preview_wait_, value, &MainWindow::previewWaitChanged); }
    bool disk_waiting() const { return disk_waiting_; }
    // One flag stands for several operations, so it tells that something waits but not which;
    // lowering it for one lowers it for the others too.
    void set_disk_waiting(bool value) { assign(disk_waiting_, value, &MainWindow::diskWaitingChanged); }
    bool copy_indeterminate() const { return copy_indeterminate_; }
    void set_copy_indeterminate(bool value) {
        assign(copy_indeterminate_, value, &MainWindow::copyIndeterminateChanged);
    }
    QString copy_status() const { return copy_status_; }
    void set_copy_status(const QString& value) {
        assign(copy_status_, value, &MainWindow::copyStatusChanged);
    }
    double copy_progress() const { return copy_progress_; }
    void set_copy_progress(double value) {
        assign(copy_progress_, value, &MainWindow::copyProgressChanged);
    }
    QString copy_result() const { return copy_result_; }
    // This text, copy_clean_ and copy_report_ready_ are written by three separate calls. Bindings
    // run as soon as one of them changes, so QML can see a new result beside flags left from the
    // copy before.
    void set_copy_result(const QString& value) {
        assign(copy_result_, value, &MainWindow::copyResultChanged);
    }
    bool copy_clean() const { return copy_clean_; }
    void set_copy_clean(bool value) { assign(copy_clean_, value, &MainWindow::copyCleanChanged); }
    bool copy_report_ready() const { return copy_report_ready_; }
    void set_copy_report_ready(bool value) {
        assign(copy_report_ready_, value, &MainWindow::copyReportReadyChanged);
    }
    bool disk_tools_open() const { return disk_tools_open_; }
    void set_disk_tools_open(bool value) {
        assign(disk_tools_open_, value, &MainWindow::diskToolsOpenChanged);
    }
    bool imaging_open() const { return imaging_open_; }
    void set_imaging_open(bool value) {
        assign(imaging_open_, value, &MainWindow::imagingOpenChanged);
    }
    QString health_disk() const { return health_disk_; }
    void set_health_disk(const QString& value) {
        assign(health_disk_, value, &MainWindow::healthDiskChanged);
    }
    QString health_verdict() const { return health_verdict_; }
    void set_health_verdict(const QString& value) {
        assign(health_verdict_, value, &MainWindow::healthVerdictChanged);
    }
    QString health_report() const { return health_report_; }
    void set_health_report(const QString& value) {
        assign(health_report_, value, &MainWindow::healthReportChanged);
    }
    QString health_state() const { return health_state_; }
    void set_health_state(const QString& value) {
        assign(health_state_, value, &MainWindow::healthStateChanged);
    }
    bool health_testing() const { return health_testing_; }
    // Just a flag for QML: it neither starts nor stops a test, and the verdict and report already
    // stored stay until they are overwritten.
    void set_health_testing(bool value) {
        assign(health_testing_, value, &MainWindow::healthTestingChanged);
    }
    QString imaging_disk() const { return imaging_disk_; }
    void set_imaging_disk(const QString& value) {
        assign(imaging_disk_, value, &MainWindow::imagingDiskChanged);
    }
    QString imaging_status() const { return imaging_status_; }
    void set_imaging_status(const QString& value) {
        assign(imaging_status_, value, &MainWindow::imagingStatusChanged);
    }
    QString imaging_running_text() const { return imaging_running_text_; }
    void set_imaging_running_text(const QString& value) {
        assign(imaging_running_text_, value, &MainWindow::imagingRunningTextChanged);
    }
    QString imaging_action() const { return imaging_action_; }
    void set_imaging_action(const QString& value) {
        assign(imaging_action_, value, &MainWindow::imagingActionChanged);
    }
    double imaging_progress() const { return imaging_progress_; }
    void set_imaging_progress(double value) {
        assign(imaging_progress_, value, &MainWindow::imagingProgressChanged);
    }
    bool imaging_has_image() const { return imaging_has_image_; }
    void set_imaging_has_image(bool value) {
        assign(imaging_has_image_, value, &MainWindow::imagingHasImageChanged);
    }
    bool imaging_can_use() const { return imaging_can_use_; }
    void set_imaging_can_use(bool value) {
        assign(imaging_can_use_, value, &MainWindow::imagingCanUseChanged);
    }
    bool imaging_can_start() const { return imaging_can_start_; }
    // Doesn't follow from imaging_running_: setting that flag leaves this one unchanged, so the
    // two can both be true until the application writes this one as well.
    void set_imaging_can_start(bool value) {
        assign(imaging_can_start_, value, &MainWindow::imagingCanStartChanged);
    }
    bool imaging_running() const { return imaging_running_; }
    void set_imaging_running(bool value) {
        assign(imaging_running_, value, &MainWindow::imagingRunningChanged);
    }
    bool settings_open() const { return settings_open_; }
    // The open flags of the dialogs are plain bools with no exclusion between them: opening the
    // settings closes nothing else.
    void set_settings_open(bool value) {
        assign(settings_open_, value, &MainWindow::settingsOpenChanged);
    }
    bool release_disk_open() const { return release_disk_open_; }
    void set_release_disk_open(bool value) {
        assign(release_disk_open_, value, &MainWindow::releaseDiskOpenChanged);
    }
    QString release_disk_name() const { return release_disk_name_; }
    // Best written before set_release_disk_open(true): the name is then already current when
    // releaseDiskOpenChanged fires, instead of the one from last time showing for a moment.
    void set_release_disk_name(const QString& value) {
        assign(release_disk_name_, value, &MainWindow::releaseDiskNameChanged);
    }
    bool leave_results_open() const { return leave_results_open_; }
    void set_leave_results_open(bool value) {
        assign(leave_results_open_, value, &MainWindow::leaveResultsOpenChanged);
    }
    bool end_session_open() const { return end_session_open_; }
    void set_end_session_open(bool value) {
        assign(end_session_open_, value, &MainWindow::endSessionOpenChanged);
    }
    bool close_confirm_open() const { return close_confirm_open_; }
    void set_close_confirm_open(bool value) {
        assign(close_confirm_open_, value, &MainWindow::closeConfirmOpenChanged);
    }
    bool welcome_open() const { return welcome_open_; }
    void set_welcome_open(bool value) {
        assign(welcome_open_, value, &MainWindow::welcomeOpenChanged);
    }
    bool check_updates() const { return check_updates_; }
    // Keeps the switch in memory for QML to show. This setter writes nothing to disk, so saving
    // the choice is up to whoever handles the change.
    void set_check_updates(bool value) {
        assign(check_updates_, value, &MainWindow::checkUpdatesChanged);
    }
    bool beta() const { return beta_; }
    void set_beta(bool value) { assign(beta_, value, &MainWindow::betaChanged); }
    bool telemetry() const { return telemetry_; }
    void set_telemetry(bool value) { assign(telemetry_, value, &MainWindow::telemetryChanged); }
    bool welcome_telemetry() const { return welcome_telemetry_; }
    // A value of its own, apart from telemetry_: a choice stored here doesn't reach that setting
    // until the application copies it over with set_telemetry.
    void set_welcome_telemetry(bool value) {
        assign(welcome_telemetry_, value, &MainWindow::welcomeTelemetryChanged);
    }
    QString forget_result() const { return forget_result_; }
    void set_forget_result(const QString& value) {
        assign(forget_result_, value, &MainWindow::forgetResultChanged);
    }
    // The erase's answer kept as what makes it: a change of language makes it again.
    void show_forget_result(std::function<QString()> make) {
        // Calls make before it is moved away, so make must not be empty. Unlike the error line's
        // pair, the order isn't needed to protect the stored maker, because set_forget_result
        // doesn't touch it.
        set_forget_result(make());
        forget_result_maker_ = std::move(make);
    }
    // After a change of language: the texts the window keeps as what makes them, made again.
    void retranslate() {
        // The maker stays stored while its text is replaced, so the next change of language can
        // use it again. It is empty until show_forget_result has run, and calling it then would
        // throw, hence the test.
        if (forget_result_maker_) set_forget_result(forget_result_maker_());
        // Works on a copy because show_error_text clears the member, through set_error_text, and
        // then stores the function again. An error line set as plain text has no maker and keeps
        // its wording here.
        if (auto make = error_text_maker_) show_error_text(std::move(make));
    }
    // A data-erase request is on its way; the next waits for its answer.
    bool forget_running() const { return forget_running_; }
    // Blocks nothing by itself; it tells QML that a request is running. The application has to
    // lower it after a failure as well as a success, or the flag stays up.
    void set_forget_running(bool value) {
        assign(forget_running_, value, &MainWindow::forgetRunningChanged);
    }

  signals:
    // The change signals carry no value. assign emits them after storing, so a handler that reads
    // the property gets the new value.
    void pageChanged();
    void busyChanged();
    void sessionActiveChanged();
    void engineStatusChanged();
    void errorTextChanged();
    void errorActionChanged();
    void maximizedChanged();
    void browseTitleChanged();
    void statusLineChanged();
    void selectedDiskChanged();
    void selectedResultChanged();
    void diskDetailsChanged();
    void resultsFolderChanged();
    void resultsFolderNoteChanged();
    void scanMethodChanged();
    void scanMethodNameChanged();
    void carvePhotosChanged();
    void carveVideosChanged();
    void carveMusicChanged();
    void carveDocumentsChanged();
    void carveArchivesChanged();
    void updateVersionChanged();
    void updateLinkChanged();
    void scanTitleChanged();
    void scanSubtitleChanged();
    void scanStatusChanged();
    void scanProgressTextChanged();
    void scanFoundTextChanged();
    void scanProgressChanged();
    void scanIndeterminateChanged();
    void scanFinishingChanged();
    void categoryChanged();
    void gridViewChanged();
    void sortColumnChanged();
    void sortDescendingChanged();
    void selectedCountChanged();
    void listingStatusChanged();
    void browseMessageChanged();
    void resultTitleChanged();
    void resultSourceChanged();
    void resultFileCountChanged();
    void resultFolderChanged();
    void previewNameChanged();
    void previewDetailsChanged();
    void previewModifiedChanged();
    void previewLocationChanged();
    void previewTextChanged();
    // Serves two properties, previewImage and previewImageKey, as the key is computed from the
    // image.
    void previewImageChanged();
    void previewIsImageChanged();
    void copyingChanged();
    void copyIndeterminateChanged();
    void diskWaitingChanged();
    void previewLoadingChanged();
    void previewWaitChanged();
    void copyStatusChanged();
    void copyProgressChanged();
    void copyResultChanged();
    void copyCleanChanged();
    void copyReportReadyChanged();
    void diskToolsOpenChanged();
    void imagingOpenChanged();
    void healthDiskChanged();
    void healthVerdictChanged();
    void healthReportChanged();
    void healthStateChanged();
    void healthTestingChanged();
    void imagingDiskChanged();
    void imagingStatusChanged();
    void imagingRunningTextChanged();
    void imagingActionChanged();
    void imagingProgressChanged();
    void imagingHasImageChanged();
    void imagingCanUseChanged();
    void imagingCanStartChanged();
    void imagingRunningChanged();
    void settingsOpenChanged();
    void releaseDiskOpenChanged();
    void releaseDiskNameChanged();
    void leaveResultsOpenChanged();
    void endSessionOpenChanged();
    void closeConfirmOpenChanged();
    void welcomeOpenChanged();
    void checkUpdatesChanged();
    void betaChanged();
    void telemetryChanged();
    void welcomeTelemetryChanged();
    void forgetResultChanged();
    void forgetRunningChanged();

    // Callbacks raised by the window.
    void selectDisk(int index);
    // An index no longer says which row was meant once the list has changed, so a handler that
    // runs later must check it against the model's current rows.
    void selectResult(int index);
    void addImage();
    void chooseWorkspace();
    void openWorkspace();
    void backToDisks();
    void startScan();
    // A request, not a result: the scan flags keep their values until the application answers
    // through their setters.
    void cancelScan();
    void openFound(int index);
    void forceRelease();
    void retry();
    void cancelForce();
    void dismissError();
    void runErrorAction();
    // Hands both flags on unread and leaves the effect on the selection to the handler, which also
    // has to update selected_count_. The flags share a type, so swapping them would compile.
    void entryClicked(int index, bool first, bool second);
    // One row into the selection or out of it (a screen reader's choice), the others kept.
    void selectEntry(int index, bool selected);
    void openEntry(int index);
    void goUp();
    void goCrumb(int index);
    void selectCategory(int index);
    // A signal in spite of its name: emitting it leaves grid_view_ as it is until set_grid_view is
    // called.
    void setGridView(bool grid);
    // Carries the column and no direction. A handler that wants to flip the order on a second
    // click can compare the column with sort_column() and read sort_descending().
    void sortBy(int column);
    void openPreview();
    void recoverSelected();
    void recoverAll();
    // copying_ stays true after this until set_copying(false), so QML can still show the copy as
    // running while it winds down.
    void cancelCopy();
    void openDestination();
    void openReport();
    void openResultFile();
    void endSession();
    void leaveConfirm();
    void leaveCancel();
    void openImaging();
    void startImaging();
    void pauseImaging();
    void useImage();
    void diagnose();
    void help();
    // Actions and switches come through two general signals, told apart by id. An id the handler
    // doesn't know raises no compile error, so its strings must match those QML sends.
    void settingAction(QString id);
    // The stored flag doesn't change by itself, so the application has to call the matching
    // setter, or the switch on screen and the flag can disagree.
    void settingToggled(QString id, bool on);
    void downloadUpdate();
    void updateLater();
    void welcomeDone();
    void closeAnyway();
    void closeWindow();
    void minimizeWindow();
    void toggleMaximize();
    // Carries no coordinates, so the handler has to find the pointer itself or hand the drag to
    // the window system.
    void moveWindow();
    // code passes through unread; its meaning is agreed between the emitter and the handler, so
    // both must change together.
    void beginResize(int code);

  private:
    // The write path behind the number, flag, text, struct and image setters. T is deduced from
    // both slot and value, so the two must have exactly the same type: passing a double for an int
    // slot doesn't compile instead of being cut short. T needs operator== and assignment; changed
    // is the signal to emit.
    template <typename T>
    void assign(T& slot, const T& value, void (MainWindow::*changed)()) {
        // Keeps bindings from running for nothing, and ends a loop where a handler writes the same
        // value back: the second call stops here.
        if (slot == value) return;
        // Stored before the signal, because directly connected handlers read the property while
        // the emit is still running.
        slot = value;
        // The parentheses are needed because ->* binds weaker than a call. emit expands to
        // nothing: the signal is an ordinary method call, and directly connected slots finish
        // before it returns, possibly having called setters themselves.
        emit(this->*changed)();
    }

    // The models are members rather than heap children, so they end with the window and QML must
    // let go of them by then. They must not be given a parent that would delete them.
    DiskListModel disks_;
    DiskListModel found_results_;
    FileRowsModel files_;
    FrameWatch frames_;
    SideListModel found_items_;
    int page_ = 0;
    bool busy_ = false;
    bool session_active_ = false;
    QString engine_status_;
    QString error_text_;
    // Filled just while error_text_ holds text it made; a plain set_error_text empties it. This
    // pairing is what keeps retranslate from reviving an old error.
    std::function<QString()> error_text_maker_;
    QString error_action_;
    bool maximized_ = false;
    QString browse_title_;
    QString status_line_;
    // -1 stands before the first index, so no row counts as selected at the start. An initial 0
    // would point at the first disk, and choosing that disk would then emit nothing.
    int selected_disk_ = -1;
    int selected_result_ = -1;
    DiskDetails disk_details_;
    QString results_folder_;
    QString results_folder_note_;
    int scan_method_ = 0;
    QString scan_method_name_;
    // The five carve switches start on, so the application has to write the ones that should be
    // off.
    bool carve_photos_ = true;
    bool carve_videos_ = true;
    bool carve_music_ = true;
    bool carve_documents_ = true;
    bool carve_archives_ = true;
    QString update_version_;
    QString update_link_;
    QString scan_title_;
    QString scan_subtitle_;
    QString scan_status_;
    QString scan_progress_text_;
    QString scan_found_text_;
    double scan_progress_ = 0.0;
    bool scan_indeterminate_ = false;
    bool scan_finishing_ = false;
    CaptionListModel found_partitions_;
    CaptionListModel crumbs_;
    int category_ = 0;
    bool grid_view_ = false;
    // -1 matches no column counted from 0, so a first choice of column 0 is a real change and
    // emits.
    int sort_column_ = -1;
    bool sort_descending_ = false;
    int selected_count_ = 0;
    QString listing_status_;
    QString browse_message_;
    QString result_title_;
    QString result_source_;
    QString result_file_count_;
    QString result_folder_;
    QString preview_name_;
    QString preview_details_;
    QString preview_modified_;
    QString preview_location_;
    QString preview_text_;
    // Null at the start, so preview_image_key() gives an empty string until a picture is set.
    QImage preview_image_;
    bool preview_is_image_ = false;
    bool copying_ = false;
    bool copy_indeterminate_ = false;
    bool disk_waiting_ = false;
    bool preview_loading_ = false;
    QString preview_wait_;
    QString copy_status_;
    double copy_progress_ = 0.0;
    QString copy_result_;
    bool copy_clean_ = false;
    bool copy_report_ready_ = false;
    bool disk_tools_open_ = false;
    bool imaging_open_ = false;
    QString health_disk_;
    QString health_verdict_;
    QString health_report_;
    QString health_state_;
    bool health_testing_ = false;
    QString imaging_disk_;
    QString imaging_status_;
    QString imaging_running_text_;
    QString imaging_action_;
    double imaging_progress_ = 0.0;
    // This flag and the three after it begin false, so nothing about imaging reads as possible or
    // running until the application says so.
    bool imaging_has_image_ = false;
    bool imaging_can_use_ = false;
    bool imaging_can_start_ = false;
    bool imaging_running_ = false;
    bool settings_open_ = false;
    bool release_disk_open_ = false;
    QString release_disk_name_;
    bool leave_results_open_ = false;
    bool end_session_open_ = false;
    bool close_confirm_open_ = false;
    bool welcome_open_ = false;
    // The update and telemetry switches begin as off, so a choice that is on has to be written by
    // the application at startup.
    bool check_updates_ = false;
    bool beta_ = false;
    bool telemetry_ = false;
    bool welcome_telemetry_ = false;
    QString forget_result_;
    // Kept until show_forget_result replaces it or the window ends, so what it captures must last
    // as long.
    std::function<QString()> forget_result_maker_;
    bool forget_running_ = false;
};

}  // namespace apps
