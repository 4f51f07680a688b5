// The worker's handlers, the free functions taking the Worker that one file of the worker calls
// and another owns, each declared here alone: the files call one another round, so a file's own
// header holds only its types and the work that needs no worker. Each returns an error text for
// the user where it can fail; the loop logs and shows it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QStringList>

#include "apps/common/guest/mount_options.hpp"
#include "apps/recovery/worker/worker.hpp"
#include "apps/recovery/worker/worker_command.hpp"

namespace apps {

// Types of the files' own headers: those files include this header, so it names them alone.
struct DiskRow;
struct FileRow;
struct ImagingNames;

// A failure for the error line, made again in the language of the moment when shown again.
using MaybeError = std::optional<LocalText>;

// --- the rescue's end (session_end.cpp) and the copy's report (recover_to_folder.cpp) ---

// session_end.cpp: stops the current rescue and forgets what lived in it: the imaging job, the
// preview mounts (not unmounted: the guest ends with the rescue) and a kept unopened result.
void end_rescue(Worker& worker);
// What the app kept of a rescue the engine ended on starting the next (its preview mounts, imaging job,
// thumbnails and copy report), forgotten.
void forget_replaced_rescue(Worker& worker);
// recover_to_folder.cpp: a copy's banner and report belong to the source copied from: they go
// when it is no longer shown.
void forget_copy_report(Worker& worker);

// --- guest reads (guest_reads.cpp) ---

// A folder the disk could not give whole, in the user's words.
LocalText unreadable_folder_text(std::string_view path, std::int64_t error);
// A file the disk could not give, in the user's words.
std::string unreadable_file_text(std::string_view name, std::int64_t error);
// A guest folder without the hidden system entries.
std::expected<std::vector<DirEntry>, LocalText> read_dir_listing(Worker& worker,
                                                             std::string_view path);
// The same rows as the guest listed them, not yet in the folder's order, written into the
// memory of `room` (rows no longer wanted).
std::expected<std::vector<DirEntry>, LocalText> read_dir_listing_as_listed(Worker& worker,
                                                                        std::string_view path,
                                                                        std::vector<DirEntry> room = {});
// The same folder's entries with their names and folder marks alone (no hidden system entries),
// written into the memory of `room`.
std::expected<std::vector<DirEntry>, LocalText> read_dir_names(Worker& worker, std::string_view path,
                                                            std::vector<DirEntry> room = {});
// A guest file whole, read in 1 MiB pieces, each bounded by `timeout_ms`.
std::expected<std::vector<std::uint8_t>, EngineError> read_whole_guest_file(Worker& worker,
                                                                            const DirEntry& entry,
                                                                            std::uint32_t timeout_ms = 30000);

// --- the listing's rows (results_browsing.cpp) ---

// The rows of the listing as the window shows them, the first `limit` of them; empty without a
// listing.
std::vector<FileRow> visible_rows(const Worker& worker, std::size_t limit = SIZE_MAX);
// The rows at the given indices, in that order. Without `keep_texts` their texts are made
// without being kept: a few rows drawn ahead of the rest need no room for every row's texts.
// Nor are a listing's texts kept beyond kRowTextsKeptUpTo rows: they would hold a second copy
// of every entry's path and time, and their text, beside the window's rows (a folder of 300,000
// peaked 127 MiB higher), for posts of every row in the same language that a folder shown
// rarely asks again.
inline constexpr std::size_t kRowTextsKeptUpTo = 50000;
std::vector<FileRow> visible_rows_at(const Worker& worker,
                                     const std::vector<std::uint32_t>& indices,
                                     bool keep_texts = true);
// The listing has two first crumbs naming the same guest folder.
bool first_crumbs_alike(const Listing& listing);

// --- a guest folder's rows (guest_folder_rows.cpp) ---

// Shows the guest folder at `path` as the listing's rows, under `crumbs` and in `category`, in
// the order the window shows; a large folder's first rows go ahead of the rest. On failure the
// listing shows what it showed before.
MaybeError show_guest_folder(Worker& worker, std::string_view path, std::vector<Crumb> crumbs,
                             std::size_t category);

// --- disk list (disk_list.cpp) ---

void refresh_disks(Worker& worker);
// The disk list's rows (disk_list.hpp) in display order: rows that another app of ours holds
// come last.
std::vector<DiskRow> disk_card_rows(const Worker& worker);
// Takes the engine's disk listing: a disk of the own rescue keeps the record last seen while
// it was free; then the page is posted again.
void take_disk_listing(Worker& worker, std::vector<DiskRecord> listed);
// The engine line again, in the language of the moment, while the engine is not ready.
void post_engine_line(Worker& worker);
void update_disk_card(Worker& worker);

// --- engine loss (session_end.cpp) ---

// Whether the rescue ended behind the app while work depended on it: check_engine_loss tells it.
bool engine_loss_pending(const WorkerState& state);
void check_engine_loss(Worker& worker);

// --- dispatch (command_dispatch.cpp) ---

MaybeError dispatch_command(Worker& worker, const WorkerCommand& command);

// --- selection and preparation (disk_selection.cpp) ---

void select_disk(Worker& worker, std::size_t index);
MaybeError select_result(Worker& worker, std::size_t index);
std::optional<ResultsFolder> results_folder(const Worker& worker);
std::vector<PreviousResult> list_previous_results(const Worker& worker);
MaybeError check_results_folder(const Worker& worker, std::string_view path);
const DiskRecord* selected_disk_record(const Worker& worker);
std::optional<std::uint32_t> selected_disk_number(const Worker& worker);
MaybeError prepare_storage(Worker& worker);
// The disk tools act on the disk the page shows. They reach it when the rescue serves it, or
// when nothing open (a listing, a scan, an imaging pass) rests on the rescue of another source.
bool tools_reach_selected_disk(const Worker& worker);
// Brings up a rescue of the selected disk (not mounted) unless it serves that disk already.
MaybeError serve_selected_disk(Worker& worker);
MaybeError open_disk_volumes(Worker& worker, const std::vector<StorageNode>& probe,
                             std::string_view device, std::string_view display_name,
                             std::string_view source_name);
void show_volume_list(Worker& worker);

// --- read-only opening (volume_opening.cpp) ---

MaybeError open_entry(Worker& worker, std::size_t index);
// The source an opened volume's header names: the listing's, else the selected disk's name.
std::string opened_source_name(const Worker& worker, const Listing& listing);
MaybeError open_offset_partition(Worker& worker, std::uint64_t offset, const LocalText& text);
// One read-only mount with the plain options of the type; the mount target, recorded in the
// preview mounts.
std::expected<std::string, std::string> mount_volume(Worker& worker, std::string_view device,
                                                     std::string_view fs_type);
// Where an entry of the open volume lies on the drive letter the engine gives the volume.
std::expected<std::string, std::string> windows_path_of_entry(Worker& worker, const DirEntry& entry);

// --- scans (scan_start.cpp, scan_results.cpp, partition_finder.cpp) ---

// scan_start.cpp: a recover, deep scan or partition search of the chosen source.
MaybeError start_scan(Worker& worker, int method, const std::array<bool, 5>& categories,
                      bool force);
// scan_start.cpp: the chosen source's volume list, read-only; its only volume opened.
MaybeError open_read_only(Worker& worker, bool force);
// scan_results.cpp: the end of a scan job (finished, stopped or the results disk full).
MaybeError end_scan_job(Worker& worker, bool completed, std::uint64_t elapsed_seconds);
// scan_results.cpp
MaybeError open_scan_results(Worker& worker, ScanJob job, bool completed,
                             std::uint64_t elapsed_seconds);
// scan_results.cpp
MaybeError go_to_crumb(Worker& worker, std::size_t index);
// scan_results.cpp: the header, status line and category counts of a scan's result.
void post_scan_result_texts(Worker& worker, const ScanResultFacts& facts);
// scan_results.cpp: ErrorAction, the retry of a results opening that failed.
MaybeError retry_results_opening(Worker& worker);
// partition_finder.cpp: the captions of the partitions the running search found so far.
QStringList found_partition_captions(Worker& worker);
// partition_finder.cpp: the end of a partition search, finished or stopped: the list of what it
// found, and the partition the user asked to open meanwhile, opened.
MaybeError end_partition_search(Worker& worker, ScanJob job, bool finished);
// A picker's answer the worker acts on: a full path. A dialog that returns nothing, an empty
// text or a relative path (which would name something under the worker's own folder) is none.
std::optional<std::string> picked_path(std::optional<std::string> answer);
// Turns the search's new hits into rows; the number of rows.
std::size_t add_found_rows(ScanJob& job);
// partition_finder.cpp: OpenFound while a partition search runs.
MaybeError open_found(Worker& worker, std::size_t index);

// --- imaging (disk_imaging.cpp) ---

// The image and map of the disk the rescue serves (disk_imaging.hpp), and its map read back.
std::optional<ImagingNames> imaging_names(const Worker& worker);
std::optional<ImagingMap> read_imaging_map(const Worker& worker);
void refresh_imaging_status(Worker& worker);
MaybeError start_imaging(Worker& worker);
MaybeError pause_imaging(Worker& worker);
// Stops a running pass and waits (a few seconds at most) until it has ended, so the map it
// writes as it stops is whole before the rescue under it goes.
void stop_imaging_and_wait(Worker& worker);
MaybeError use_image(Worker& worker);

// --- browsing (results_browsing.cpp, results_ordering.cpp, recover_to_folder.cpp,
// previews.cpp) ---

// results_browsing.cpp: one listing row as the window shows it.
FileRow entry_ui_row(const Worker& worker, const DirEntry& entry, bool selected);
// The same with the row's texts already made.
RowTexts row_texts_of(const DirEntry& entry, bool with_time);
FileRow entry_ui_row(const Worker& worker, const DirEntry& entry, const RowTexts& texts,
                     const CompactPicture* thumbnail, bool selected);
// results_browsing.cpp
void leave_listing(Worker& worker);
// results_browsing.cpp: the texts of the page that were made in the language before, made again.
// Labels that follow the language made again in the language of the moment.
void remake_crumb_labels(std::vector<Crumb>& crumbs);
void retranslate_page(Worker& worker);
// How the rows of a listing posted stand: in an order not known (put in the order chosen, if
// any), as the guest listed them, or already in the order chosen.
enum class RowsGiven { AsTheyAre, AsListed, InOrder };
// results_browsing.cpp: with `rows_shown` the window has the rows already, in their order
// before this post, and is told only the new order. Rows given as listed are put in the
// folder's order here, a large folder's first rows being posted before the rest is ordered
// (unless `first_rows_posted`: they were drawn already, from the folder's names); rows given in
// order are posted as they stand, a large folder's first rows first.
void post_listing(Worker& worker, std::string_view notice, bool rows_shown = false,
                  RowsGiven given = RowsGiven::AsTheyAre, bool first_rows_posted = false);
// results_browsing.cpp: the order the listing's rows are shown in (the folder's order while no
// column was chosen).
RowsOrder shown_order(const WorkerState& state);
// results_browsing.cpp: a new listing with its summary, which is made again in each language
// chosen after it.
void post_listing_with_summary(Worker& worker, const LocalText& summary);
// results_browsing.cpp: the rows a large folder shows first, as indices of `rows` in the order
// they are drawn; none for a folder that comes whole. Of rows `as_listed` by the guest, those the
// folder's order would give.
std::vector<std::uint32_t> first_rows_shown(const WorkerState& state,
                                            const std::vector<DirEntry>& rows, bool as_listed);
// results_browsing.cpp: those rows of the listing, posted with the count of all its rows; the
// window's word once it drew them.
std::shared_ptr<DrawnNotice> post_first_rows(Worker& worker, const std::vector<std::uint32_t>& first,
                                             std::string_view notice);
// results_browsing.cpp: every row again with the status line (texts changed).
void post_status_bar(Worker& worker);
// results_browsing.cpp: the status line and the selection, and the thumbnails of the given rows
// (none outside the grid), without the rows that stay as they are.
void post_row_changes(Worker& worker, const std::vector<std::size_t>& thumbnail_rows = {});
// results_browsing.cpp: the rows whose picture the cache holds, which the window shows in the
// grid.
std::vector<std::size_t> rows_with_thumbnails(const Worker& worker);
// results_browsing.cpp
void post_result_header(Worker& worker, std::string_view title, std::string_view source,
                        std::string_view file_count, std::string_view folder);
// results_browsing.cpp: the selection, then the details and preview of the row; a failed read
// of the previewed file is the error.
MaybeError click_entry(Worker& worker, std::size_t index, bool ctrl, bool shift);
// results_browsing.cpp: the row into the selection or out of it as a Ctrl click puts it, only
// when it is not so already (a screen reader asks for a state, not a toggle).
MaybeError select_entry(Worker& worker, std::size_t index, bool selected);
// results_browsing.cpp: the folder view (0) or one category of found files; a failed listing
// is the error.
MaybeError show_category(Worker& worker, std::size_t index);
// results_ordering.cpp
void sort_listing(Worker& worker, std::size_t column);
// recover_to_folder.cpp
MaybeError recover_to_folder(Worker& worker, bool all);
// recover_to_folder.cpp: the banner of the last recovery, in the current language.
void post_copy_result(Worker& worker);
// previews.cpp: the details pane for the row, then its preview; a failed read of the file is
// the error. A read the disk left unanswered shows the pane waiting and is tried again.
std::optional<LocalText> show_entry_details(Worker& worker, const DirEntry& entry);
// previews.cpp: reads it again while its entry is still the one shown.
std::optional<LocalText> retry_preview(Worker& worker);
// previews.cpp
MaybeError open_found_file(Worker& worker);
// previews.cpp
void refill_thumbnail_queue(Worker& worker);
// previews.cpp: the type line of the focused row again, in the current language.
void post_entry_type(Worker& worker);

// --- the idle pass (job_following.cpp) ---

// Hands up to four queued thumbnails' photos to the maker thread, which reads and decodes them,
// and shows the pictures it made: the worker itself never waits for a photo.
void make_thumbnails(Worker& worker);
// Keeps pictures made for rows of the listing (by row index) and shows them on their rows.
void keep_thumbnails(Worker& worker, std::vector<std::pair<std::size_t, CompactPicture>> made);
void poll_scan_job(Worker& worker);
void poll_imaging_job(Worker& worker);
// The running scan's page in the language of the moment, without asking the guest.
void retranslate_scan_page(Worker& worker);

}  // namespace apps
