/*
 * Fills the details pane for a focused entry, then reads its text or picture from the guest, or
 * asks the desktop for a thumbnail. A read the disk leaves unanswered is stored in the worker's
 * state as a retry, which is read again later if the same entry is still focused. The same state
 * holds the thumbnail cache and queue, whose keys join the source and the path. Opening a found
 * file goes through a check of its type before any program is started.
 */
#include "apps/recovery/worker/previews.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "apps/common/export/export_texts.hpp"
#include "apps/common/export/export_types.hpp"
#include "apps/recovery/worker/disk_wait.hpp"
#include "apps/common/desktop/app_log.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/guest/file_types.hpp"
#include "apps/common/desktop/local_time.hpp"
#include "apps/common/qt/qt_images.hpp"
#include "apps/common/desktop/shell_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/utf8.hpp"

namespace apps {

std::string text_preview(std::string_view bytes) {
    std::string text = qvproto::utf8_lossy(bytes);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the top bits 10 and are not counted: in C3 A9 only C3
        // starts a character.
        bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // True at the first byte of character 3001, so the cut falls between characters and
        // exactly 3000 remain.
        if (starts_char && chars++ == kTextPreviewChars) {
            text.resize(i);
            break;
        }
    }
    return text;
}

std::string entry_detail_line(const DirEntry& entry) {
    std::string type = file_type_text(entry.name, entry.is_dir).type_text;
    if (entry.is_dir) return type;
    return fmt::format("{} · {}", type, format_size(entry.size));
}

namespace {

std::string source_key(const WorkerState& state) {
    std::string key;
    if (const auto& rescue = state.engine.rescue) {
        key = rescue->id;
        for (const std::string& source : rescue->sources) key += "\n" + source;
    }
    // Ends the source's part, so it cannot run into the path: rescue "r1" with sources "A" and "B"
    // gives "r1\nA\nB", a zero byte, then the path. Without a rescue the part is the zero byte
    // alone.
    key += '\0';
    return key;
}

}  // namespace

std::string thumbnail_key(const WorkerState& state, std::string_view path) {
    std::string key = source_key(state);
    key += path;
    return key;
}

// The source's part is taken once here, so a lookup must not be kept across a change of rescue or
// sources. It also refers to the state, which must outlive it.
ThumbnailLookup::ThumbnailLookup(const WorkerState& state)
    : state_(state), key_(source_key(state)), source_length_(key_.size()) {}

const CompactPicture* ThumbnailLookup::find(std::string_view path) {
    if (state_.thumbnail_cache.empty()) return nullptr;
    // Cuts off the path of the previous call and leaves the source's part, so the string's memory
    // is reused from row to row.
    key_.resize(source_length_);
    key_ += path;
    auto it = state_.thumbnail_cache.find(key_);
    // Points into the cache, so the result is good only while that cache entry stays.
    return it == state_.thumbnail_cache.end() ? nullptr : &it->second;
}

bool thumbnail_candidate(const WorkerState& state, const DirEntry& entry) {
    // The cheap tests come first; the key, which builds a string, is made only for rows that pass
    // them.
    return !entry.is_dir && decodable_image_type(entry.name) && entry.size >= 1 &&
           entry.size <= kPicturePreviewMaxBytes &&
           !state.thumbnail_cache.contains(thumbnail_key(state, entry.path));
}

void refill_thumbnail_queue(Worker& worker) {
    WorkerState& state = worker.state;
    // Cleared before the grid check, so leaving the grid or losing the listing also empties the
    // queue.
    state.thumbnail_queue.clear();
    if (!state.grid_view || !state.listing) return;
    for (const DirEntry& row : state.listing->rows) {
        // Rows already cached do not count towards the 120, so a refill after they are made goes
        // on to the rows further down.
        if (state.thumbnail_queue.size() == kThumbnailQueueRows) break;
        if (thumbnail_candidate(state, row)) state.thumbnail_queue.push_back(row);
    }
}

namespace {

constexpr std::string_view kNotADataFileText = "这类文件可能会运行程序，为了安全不在这里打开";

// The crumbs after the one naming the source.
std::string location_text(const Listing& listing) {
    std::string location;
    for (std::size_t i = 1; i < listing.crumbs.size(); ++i) {
        // Crumbs "Disk", "Users", "Docs" give "Users › Docs"; a single crumb gives an empty text.
        if (i > 1) location += " › ";
        location += listing.crumbs[i].label;
    }
    return location;
}

constexpr std::uint32_t kPreviewReadTimeoutMs = 30000;
// A preview the disk left unanswered is read again this often, each read bounded as a probe's,
// so the worker is never held long by a disk that still does not answer.
constexpr auto kPreviewRetryEvery = std::chrono::seconds(2);
constexpr std::uint32_t kPreviewRetryTimeoutMs = 3000;

// The disk did not answer in time (as against a read that failed): the preview waits, it is
// not a damaged file.
bool waits_on_disk(const EngineError& error) {
    return error.code == kReadTimedOut || error.code == kReadDeviceBusy || is_slow_answer(error);
}

// While a preview's read waits on the disk, the pane counts the wait from `began`, a second at
// a time after the first few.
class PreviewWait {
  public:
    PreviewWait(PostUpdate post, std::chrono::steady_clock::time_point began)
        : post_(std::move(post)), began_(began), watcher_([this] { watch(); }) {}
    ~PreviewWait() {
        {
            // Set under the lock, so the watcher cannot miss it between testing the flag and going
            // to sleep.
            std::lock_guard guard(lock_);
            done_ = true;
        }
        changed_.notify_all();
        // After the join no waiting line can be posted any more, so none can land on top of the
        // preview or error the caller posts next.
        watcher_.join();
    }
    PreviewWait(const PreviewWait&) = delete;
    PreviewWait& operator=(const PreviewWait&) = delete;

  private:
    void watch() {
        std::unique_lock guard(lock_);
        // The line is tried once before the first sleep, so a retry whose wait began long ago
        // shows its count at once. The wait returns true only when `done_` is set, which ends the
        // loop.
        do {
            if (auto line = disk_wait_line(std::chrono::steady_clock::now() - began_))
                post_(update::ShowPreviewWait{ui_text(*line)});
        } while (!changed_.wait_for(guard, std::chrono::seconds(1), [&] { return done_; }));
    }

    PostUpdate post_;
    std::chrono::steady_clock::time_point began_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    // Declared last because members are built in this order: the thread starts at once and uses
    // all those above.
    std::thread watcher_;
};

// A read the guest could not do names the guest's path and error number: the user reads that
// the file cannot be read, in the window's language, and the guest's line goes to the log. A
// read the disk left unanswered is tried again once it answers.
MaybeError preview_read_failed(Worker& worker, const DirEntry& entry, const EngineError& error,
                               std::chrono::steady_clock::time_point began) {
    if (waits_on_disk(error)) {
        log_line("preview of {} waits on the disk: {}", entry.path, error.message);
        // Keeps the original `began`, so the count shown goes on over the retries instead of
        // starting at zero.
        worker.state.preview_retry = PreviewRetry{entry.path, began, std::chrono::steady_clock::now() + kPreviewRetryEvery};
        // The PreviewWait of the read has ended by now, so the line is posted here to keep the
        // pane from going quiet until the retry.
        if (auto line = disk_wait_line(std::chrono::steady_clock::now() - began))
            worker.post(update::ShowPreviewWait{ui_text(*line)});
        return std::nullopt;
    }
    // No picture or text will come: the pane says so.
    worker.post(update::ShowPreviewText{});
    // Errors without a guest error number go back to the caller as they are; the others become a
    // notice and count as handled.
    if (!is_guest_error_number(error.code)) return error.message;
    log_line("preview of {} failed: {}", entry.path, error.message);
    post_notice(worker, [name = entry.name, code = error.code] { return unreadable_file_text(name, code); });
    return std::nullopt;
}

MaybeError show_text_preview(Worker& worker, const DirEntry& entry, std::uint32_t timeout_ms,
                             std::chrono::steady_clock::time_point began) {
    // The lambda bounds the life of the PreviewWait: its thread is joined before anything below
    // posts to the pane.
    auto bytes = [&] {
        const PreviewWait waiting(worker.post, began);
        return call_answering_language(worker, [&](EngineSession& session) {
            return read_guest_file(session, entry.path, 0, kTextPreviewBytes, timeout_ms);
        });
    }();
    if (!bytes) return preview_read_failed(worker, entry, bytes.error(), began);
    std::string_view text(reinterpret_cast<const char*>(bytes->data()),
                          std::min<std::size_t>(bytes->size(), kTextPreviewBytes));
    worker.post(update::ShowPreviewText{ui_text(text_preview(text))});
    return std::nullopt;
}

MaybeError show_picture_preview(Worker& worker, const DirEntry& entry, std::uint32_t timeout_ms,
                                std::chrono::steady_clock::time_point began) {
    // Scoped like the text read above. The decoder needs the whole file, which is why
    // preview_is_read limits a picture's size.
    auto bytes = [&] {
        const PreviewWait waiting(worker.post, began);
        return read_whole_guest_file(worker, entry, timeout_ms);
    }();
    if (!bytes) return preview_read_failed(worker, entry, bytes.error(), began);
    if (std::optional<RgbaImage> picture = decode_thumbnail(*bytes, kPreviewWidth, kPreviewHeight))
        worker.post(update::ShowPreviewImage{qimage_from_rgba(*picture)});
    else
        worker.post(update::ShowPreviewText{});
    return std::nullopt;
}

bool preview_is_read(const DirEntry& entry) {
    // Text has no size limit, since only its first 65536 bytes are read. A picture above the limit
    // is not read here, though show_entry_details may still ask the desktop for its thumbnail.
    return !entry.is_dir && (text_preview_type(entry.name) ||
                             (decodable_image_type(entry.name) && entry.size <= kPicturePreviewMaxBytes));
}

// The entry's picture or text, read with reads bounded by `timeout_ms`.
MaybeError read_entry_preview(Worker& worker, const DirEntry& entry, std::uint32_t timeout_ms,
                              std::chrono::steady_clock::time_point began) {
    // Dropped before the read, so afterwards a retry is set only if this very read was left
    // unanswered.
    worker.state.preview_retry.reset();
    // Whatever is not text is taken for a picture, so callers must have asked preview_is_read
    // first.
    if (text_preview_type(entry.name)) return show_text_preview(worker, entry, timeout_ms, began);
    return show_picture_preview(worker, entry, timeout_ms, began);
}

void show_desktop_thumbnail(Worker& worker, const DirEntry& entry) {
    // The desktop needs a Windows path, not the guest's. A failure is only logged, as the details
    // already shown stand without a picture.
    std::expected<std::string, std::string> path = windows_path_of_entry(worker, entry);
    if (!path) {
        log_line("thumbnail of {}: {}", entry.path, path.error());
        return;
    }
    if (std::optional<RgbaImage> picture = item_thumbnail_rgba(*path, kShellThumbnailSize))
        worker.post(update::ShowPreviewImage{qimage_from_rgba(*picture)});
}

}  // namespace

MaybeError show_entry_details(Worker& worker, const DirEntry& entry) {
    const std::optional<Listing>& listing = worker.state.listing;
    bool category_view = listing && !listing->category_rows.empty();
    // The retry of the entry shown before ends here, also when the new entry is one that is not
    // read.
    worker.state.preview_retry.reset();
    const bool read = preview_is_read(entry);
    // Posted before the read, which may take up to 30 seconds, so the details appear at once.
    // `read` tells the pane whether a text or picture read follows.
    worker.post(update::ShowPreviewInfo{
        ui_text(entry.name), ui_text(entry_detail_line(entry)),
        category_view ? QString() : ui_text(format_unix_time(entry.mtime)),
        listing ? ui_text(location_text(*listing)) : QString(), read});
    if (read) return read_entry_preview(worker, entry, kPreviewReadTimeoutMs, std::chrono::steady_clock::now());
    if (!entry.is_dir && shell_thumbnail_type(entry.name)) show_desktop_thumbnail(worker, entry);
    return std::nullopt;
}

bool preview_retry_due(const WorkerState& state) {
    return state.preview_retry && std::chrono::steady_clock::now() >= state.preview_retry->next;
}

MaybeError retry_preview(Worker& worker) {
    // Needs a retry to be set, which preview_retry_due tells. It is copied because the reset below
    // destroys the stored one.
    const PreviewRetry retry = *worker.state.preview_retry;
    worker.state.preview_retry.reset();
    // Only while the entry it was for is still the one shown.
    const std::optional<Listing>& listing = worker.state.listing;
    // The focus is an index that may lie past the end of the rows, so it is checked before use.
    if (!listing || !listing->focus || *listing->focus >= listing->rows.size()) return std::nullopt;
    const DirEntry& entry = listing->rows[*listing->focus];
    // The same index may now be another file, so the path decides; on a mismatch the retry is
    // dropped for good.
    if (entry.path != retry.path || !preview_is_read(entry)) return std::nullopt;
    // Bounded at 3 seconds instead of 30. If it times out too, preview_read_failed sets the next
    // retry 2 seconds later.
    return read_entry_preview(worker, entry, kPreviewRetryTimeoutMs, retry.began);
}

void post_entry_type(Worker& worker) {
    const std::optional<Listing>& listing = worker.state.listing;
    if (!listing || !listing->focus || *listing->focus >= listing->rows.size()) return;
    // Only the type line and the location are made again; the file is not read and the preview
    // shown is left alone.
    worker.post(update::RetranslatePreviewDetails{
        ui_text(entry_detail_line(listing->rows[*listing->focus])), ui_text(location_text(*listing))});
}

MaybeError open_found_file(Worker& worker) {
    const std::optional<Listing>& listing = worker.state.listing;
    if (!listing || !listing->focus || *listing->focus >= listing->rows.size()) return std::nullopt;
    const DirEntry& entry = listing->rows[*listing->focus];
    if (entry.is_dir) return std::nullopt;
    // Programs, scripts, shortcuts and desktop entries from a foreign disk never start here.
    auto refused = [] { return local_text("没能打开：{0}", SourceText{kNotADataFileText}); };
    // Decided by the name alone, before a Windows path is asked for.
    if (!is_openable_data_file(entry.name)) return refused();
    std::expected<std::string, std::string> path = windows_path_of_entry(worker, entry);
    if (!path) return local_text("没能打开：{0}", path.error());
    std::expected<void, ShellError> opened = open_data_file(*path);
    if (opened) return std::nullopt;
    // open_data_file can refuse the type as well, and the user then reads the same text as for the
    // check above.
    switch (opened.error().kind) {
        case ShellError::Kind::RefusedType: return refused();
        case ShellError::Kind::NotAFile:
            return local_text("没能打开：{0}", std::generic_category().message(ENOENT));
        case ShellError::Kind::StartFailed: break;
    }
    // Reached only when the start failed: the error number is turned into the system's own words
    // for it.
    return local_text("没能打开：{0}", std::generic_category().message(opened.error().error));
}

}  // namespace apps
