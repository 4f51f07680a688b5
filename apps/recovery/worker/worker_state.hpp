// Everything the worker thread keeps between commands: the engine session, the page being
// browsed, the jobs it follows and the user's choices. Only the worker thread touches it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <QImage>
#include <QString>

#include "apps/common/base/rgba_image.hpp"
#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/export/export_run.hpp"
#include "apps/common/guest/guest_listing.hpp"
#include "apps/common/guest/mount_options.hpp"
#include "apps/common/qt/compact_picture.hpp"
#include "apps/recovery/worker/preview_mounts.hpp"
#include "apps/recovery/worker/row_selection.hpp"
#include "apps/recovery/worker/thumbnail_maker.hpp"
#include "apps/recovery/worker/volume_rows.hpp"
#include "qvproto/records.hpp"
#include "qvproto/text_map.hpp"

namespace apps {

using Clock = std::chrono::steady_clock;
using NowFn = std::function<Clock::time_point()>;

// One step of the path bar.
struct Crumb {
    std::string label;
    std::string path;
    // Makes the label again after a change of language; none where it is a name.
    std::function<std::string()> remake = {};
};

// The display texts of one row, made once: a sort moves them with their row, and a click or
// another post formats nothing again. They are remade when the row or the language changes.
struct RowTexts {
    std::string path;
    std::uint64_t size = 0;
    std::string mtime;
    unsigned language = ~0U;
    bool with_time = false;
    QString name, size_text, modified_text;
};

// What the page of a scan's result was made from, so that its texts can be made again in
// another language.
struct ScanResultFacts {
    std::string mode;
    std::string label;
    std::string image;  // the result image on this machine
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::vector<std::uint64_t> category_counts;
    bool completed = true;
};

// The views of a scan's result by the type of its files, the first of all of them.
inline constexpr std::array<std::string_view, 6> kResultCategoryNames = {"全部", "照片", "视频",
                                                                        "音乐", "文档", "压缩包"};

// The browse state while the page shows a volume list or a listing.
struct Listing {
    std::optional<std::size_t> focus;
    std::string mount_target;  // empty while the volume list itself is shown
    std::vector<Crumb> crumbs;
    std::vector<DirEntry> rows;
    // The order `rows` stand in as the last post left them; none when not known. A folder left
    // is kept with it, and opened again in that order it is not ordered again.
    std::optional<RowsOrder> rows_order;
    // While a large folder's whole listing is read after its first rows were drawn, `rows` holds
    // those first rows alone, in the window's order: this is how many entries the folder has.
    std::optional<std::size_t> whole_count;
    // By index with `rows` while its size matches; a cache the posts fill.
    mutable std::vector<RowTexts> row_texts;
    std::vector<std::vector<DirEntry>> category_rows;
    std::vector<VolumeRow> volumes;
    std::size_t category = 0;
    RowSelection selection;
    std::string source_name;  // the disk or image the files come from, as the header names it
    bool saved = false;       // a result image of the results folder: leaving it loses nothing
    std::optional<ScanResultFacts> scan_result;
    // The status line's source text, translated when shown; absent: the line is empty.
    std::optional<std::string> status_line;
};

namespace leave {
struct SelectDisk {
    std::size_t index;
};
struct BackToDisks {};
struct SelectResult {
    std::size_t index;
};
}  // namespace leave
using LeaveAction = std::variant<leave::SelectDisk, leave::BackToDisks, leave::SelectResult>;

enum class SortOrder { Unset, Ascending, Descending };

// A preview read again once the disk answers: its entry, since when it waits, when next.
struct PreviewRetry {
    std::string path;
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point next;
};

// A partition a signature search found.
struct FoundRow {
    std::int64_t start = 0;  // byte offset on the searched disk, never negative
    LocalText caption{std::string()};  // made again in each language
    bool operator==(const FoundRow& other) const {
        return start == other.start && caption.text() == other.caption.text();
    }
};

struct ScanJob {
    std::string label;
    std::string image_path;   // guest path of the result image
    std::string local_image;  // the same file on this machine
    std::vector<qvproto::TextMap> found;  // signature hits of a partition search
    // The rows of the hits read so far, their starts, and how many hits they cover: each poll
    // adds only the new hits.
    std::vector<FoundRow> found_rows;
    std::unordered_set<std::int64_t> found_starts;
    std::size_t found_rows_from = 0;
    Clock::time_point started;
    Clock::time_point last_poll;
    std::string mode;  // "undelete", "carve" or "partitions"
    // The scan page's title and line under it, and the last progress and found lines a poll
    // showed: made again after a change of language.
    std::function<std::string()> title, subtitle, status, found_line;
    std::uint64_t source_bytes = 0;
    std::uint64_t last_count = 0;
    std::uint64_t log_offset = 0;
};

struct ImagingJob {
    std::string disk_name;
    std::string map_file;
    Clock::time_point started;
    Clock::time_point last_poll;
    // The imaging tool rewrites its map in place, so a read during a rewrite finds it torn;
    // the last whole map read during the pass stands for it then.
    std::optional<ImagingMap> last_whole_map;
    // How long the disk has left the pass's reads unanswered, as the last status told.
    std::chrono::milliseconds disk_silent{0};
};

// A finished job whose results could not be opened, kept for a retry.
struct UnopenedResult {
    ScanJob job;
    bool completed = false;
    std::uint64_t elapsed_seconds = 0;
};

// A Start kept while the volume-in-use question is open.
struct PendingStart {
    int method = 0;
    std::array<bool, 5> categories{};
};

// Where results go.
struct ResultsFolder {
    std::string path;
    std::uint64_t free_bytes = 0;
    bool on_external_disk = false;
};

// The modes of a results folder's disk images listed with its results: one that can stand in
// for its disk, and one whose imaging stopped part-way.
inline constexpr std::string_view kDiskImageMode = "image";
inline constexpr std::string_view kUnfinishedImageMode = "unfinished-image";

// A result image of an earlier scan in the results folder, or one of its disk images.
struct PreviousResult {
    std::string image_path;
    std::string display_name;
    std::string caption;
    std::string mode;
    // Of a disk image: the disk it was made of, its path empty while it is not plugged in.
    std::string disk_path;
    std::string disk_name;
};

using DiskRecord = qvproto::DiskRecord;

struct WorkerState {
    EngineSession engine;
    std::optional<std::uint64_t> open_after_stop;
    std::optional<std::size_t> selected_result;
    std::optional<Listing> listing;
    // The memory of the largest rows no longer shown, emptied: the next large listing is written
    // into it. Fresh memory's first writes cost a folder of 300,000 more than reading it.
    std::vector<DirEntry> spare_rows;
    std::optional<LeaveAction> pending_leave;
    std::vector<DiskRecord> disks;
    std::vector<std::string> image_files;
    std::deque<DirEntry> thumbnail_queue;
    std::shared_ptr<ThumbnailMaker> thumbnail_maker;  // started with the first thumbnail
    std::vector<DiskRecord> disk_memory;
    PreviewMounts preview_mounts;
    std::optional<std::string> selected_disk;
    std::optional<std::string> results_choice;
    std::optional<ScanJob> scan_job;
    std::optional<UnopenedResult> unopened_result;
    std::optional<std::string> last_destination;
    std::optional<std::string> last_report;
    std::optional<ExportSummary> last_copy;  // the summary of the last recovery, for its banner
    // Why the last recovery ended without a summary (a pause, a refusal), for the same banner.
    std::optional<LocalText> last_copy_failure;
    std::optional<ImagingJob> imaging_job;
    std::optional<std::string> result_file;
    Clock::time_point last_disk_refresh;
    std::size_t sort_column = 0;
    SortOrder sort_order = SortOrder::Unset;
    // Each picture is held once: the rows posted to the window share it.
    std::unordered_map<std::string, CompactPicture> thumbnail_cache;
    std::shared_ptr<std::atomic<bool>> export_cancel;
    std::optional<PendingStart> pending_start;
    bool grid_view = false;
    // Makes the notice in the error line again, in the language of the moment; none once the line
    // was cleared or holds a text made elsewhere.
    std::function<std::string()> shown_notice;
    // The notice shown is a result that did not open, which the error line's action opens again.
    bool notice_reopens_result = false;
    // The disk chosen when the notice was shown: a notice speaks of that disk.
    std::optional<std::string> notice_disk;
    // Makes the summary last given with a listing again (the window keeps it); none before one.
    std::function<std::string()> browse_message;
    // A listing's wait on the disk is being told: one inside it adds no line of its own.
    bool listing_wait_told = false;
    // A preview whose read the disk left unanswered, read again while its entry stays shown.
    std::optional<PreviewRetry> preview_retry;
    // Shows the disk test's texts again in the language of the moment; none before a test.
    std::function<void()> retranslate_health;
    // Makes the engine line shown again (why the engine is not ready); none while it is ready.
    std::function<std::string()> engine_line;
};

// The state a new worker starts from: the command-line images listed and the first selected,
// and the disks due for listing at the first idle pass.
WorkerState new_worker_state(std::vector<std::string> image_paths,
                             std::shared_ptr<std::atomic<bool>> export_cancel,
                             Clock::time_point now);

}  // namespace apps
