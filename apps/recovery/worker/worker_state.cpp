#include "apps/recovery/worker/worker_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/engine_client/engine_connection.hpp"
#include "apps/common/engine_client/engine_requests.hpp"
#include "apps/common/guest/file_types.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/previews.hpp"
#include "apps/recovery/worker/worker.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/guest_client.hpp"

namespace apps {

namespace {
constexpr std::uint64_t kGuestFilePiece = 1'048'576;
constexpr std::uint32_t kGuestFileReadTimeoutMs = 30000;
}  // namespace

WorkerState new_worker_state(std::vector<std::string> image_paths,
                             std::shared_ptr<std::atomic<bool>> export_cancel,
                             Clock::time_point now) {
    WorkerState state;
    state.engine = new_engine_session();
    if (!image_paths.empty()) state.selected_disk = image_paths.front();
    state.image_files = std::move(image_paths);
    state.export_cancel =
        export_cancel ? std::move(export_cancel) : std::make_shared<std::atomic<bool>>(false);
    state.last_disk_refresh = now - std::chrono::seconds(60);
    return state;
}

void post_error(Worker& worker, const Notice& notice) { post_notice(worker, notice.maker()); }

void post_notice(Worker& worker, std::function<std::string()> render) {
    worker.post(update::ShowError{ui_text(render())});
    worker.state.shown_notice = std::move(render);
}

void retranslate_notice(Worker& worker) {
    if (worker.state.shown_notice) worker.post(update::ShowError{ui_text(worker.state.shown_notice())});
}

std::string_view reply_body(const GuestReply& reply) {
    return {reinterpret_cast<const char*>(reply.body.data()), reply.body.size()};
}

qvproto::TextMap reply_form(const GuestReply& reply) {
    return (reply.flags & 1) != 0 ? qvproto::decode_form(reply_body(reply)) : qvproto::TextMap();
}

std::filesystem::path worker_temp_folder() {
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    // The temporary folder may be shared between users here.
    return temp / ("KestrelvaneRecovery-" + std::to_string(::getuid()));
}

std::uint64_t whole_seconds_since(const Worker& worker, Clock::time_point since) {
    auto passed = std::chrono::duration_cast<std::chrono::seconds>(worker.now() - since);
    return passed.count() > 0 ? static_cast<std::uint64_t>(passed.count()) : 0;
}

void end_rescue(Worker& worker) {
    auto& state = worker.state;
    state.imaging_job.reset();
    stop_rescue(state.engine);
    state.exports.clear();
    state.unopened_result.reset();
    // Thumbnails belong to the session's source; the next one may show other pictures under
    // the same paths.
    state.thumbnail_cache.clear();
    state.thumbnail_queue.clear();
    if (state.thumbnail_maker) state.thumbnail_maker->forget_waiting();
    forget_copy_report(worker);
}

void forget_copy_report(Worker& worker) {
    auto& state = worker.state;
    // Every copy names its destination at its start: without one no banner is shown.
    if (!state.last_destination) return;
    state.last_destination.reset();
    state.last_report.reset();
    state.last_copy.reset();
    worker.post(update::EndCopy{{}, true, false});
}

namespace {

// What a guest's error number on a read means for the user.
std::string read_failure_reason(std::int64_t error) {
    return error == EIO ? std::string(tr("磁盘上存放它的地方无法读取"))
                        : format_translated("读取出错（错误代码 {0}）", error);
}

}  // namespace

Notice unreadable_folder_text(std::string_view path, std::int64_t error) {
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    return notice("文件夹“{0}”读不出来：{1}。里面的文件可以用“深度扫描”按类型找回。", name,
                  Notice([error] { return read_failure_reason(error); }));
}

std::string unreadable_file_text(std::string_view name, std::int64_t error) {
    return format_translated("文件“{0}”读不出来，可能已经损坏：{1}。", name, read_failure_reason(error));
}

namespace {

std::expected<std::vector<DirEntry>, Notice> listing_of(
    std::string_view path, std::expected<std::vector<DirEntry>, EngineError> rows) {
    if (!rows) {
        // The guest's own words name a guest path and an error number: the user is told what
        // it means for the folder, and where its files can still be found.
        if (rows.error().fields.contains(std::string(kFolderUnreadableField))) {
            log_line("listing {} failed: {}", path, rows.error().message);
            return std::unexpected(unreadable_folder_text(path, rows.error().code));
        }
        return std::unexpected(std::move(rows.error().message));
    }
    std::erase_if(*rows, [](const DirEntry& row) { return is_hidden_system_name(row.name); });
    return std::move(*rows);
}

}  // namespace

std::expected<std::vector<DirEntry>, Notice> read_dir_listing(Worker& worker,
                                                             std::string_view path) {
    return listing_of(path, read_folder(worker.state.engine, path));
}

std::expected<std::vector<DirEntry>, Notice> read_dir_listing_as_listed(Worker& worker,
                                                                        std::string_view path) {
    // A row needs the entry's status alone: the guest leaves out the attributes and link
    // targets it would read for every entry of a large folder.
    return listing_of(path, read_folder_as_listed(worker.state.engine, path, std::nullopt,
                                                  ListingDetail::Brief));
}

std::expected<std::vector<DirEntry>, Notice> read_dir_names(Worker& worker, std::string_view path) {
    return listing_of(path, read_folder_names(worker.state.engine, path));
}

std::expected<std::vector<std::uint8_t>, EngineError> read_whole_guest_file(Worker& worker,
                                                                            const DirEntry& entry) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, 1ULL << 30)));
    while (bytes.size() < entry.size) {
        auto piece = read_guest_file(worker.state.engine, entry.path, bytes.size(), kGuestFilePiece,
                                     kGuestFileReadTimeoutMs);
        if (!piece) return std::unexpected(std::move(piece.error()));
        if (piece->empty()) break;
        bytes.insert(bytes.end(), piece->begin(), piece->end());
    }
    return bytes;
}

std::vector<FileRow> visible_rows_at(const Worker& worker,
                                     const std::vector<std::uint32_t>& indices, bool keep_texts) {
    std::vector<FileRow> rows;
    const auto& listing = worker.state.listing;
    if (!listing) return rows;
    rows.reserve(indices.size());
    auto& texts = listing->row_texts;
    if (keep_texts) texts.resize(listing->rows.size());
    RowTexts unkept;
    const bool with_time = listing->category_rows.empty();
    const unsigned language = current_language.load();
    ThumbnailLookup thumbnails(worker.state);
    for (std::uint32_t i : indices) {
        if (i >= listing->rows.size()) continue;
        const DirEntry& entry = listing->rows[i];
        RowTexts& made = keep_texts ? texts[i] : unkept;
        if (made.language != language || made.with_time != with_time || made.path != entry.path ||
            made.size != entry.size || made.mtime != entry.mtime)
            made = row_texts_of(entry, with_time);
        // A row keeps its picture in the table too, so a switch to the grid needs no lookup.
        rows.push_back(entry_ui_row(worker, entry, made, thumbnails.find(entry.path),
                                    listing->selection.contains(i)));
    }
    return rows;
}

std::vector<FileRow> visible_rows(const Worker& worker, std::size_t limit) {
    const auto& listing = worker.state.listing;
    std::vector<std::uint32_t> indices(listing ? std::min(limit, listing->rows.size()) : 0);
    std::iota(indices.begin(), indices.end(), 0U);
    return visible_rows_at(worker, indices);
}

bool first_crumbs_alike(const Listing& listing) {
    return listing.crumbs.size() >= 2 && !listing.crumbs[0].path.empty() &&
           listing.crumbs[0].path == listing.crumbs[1].path;
}

}  // namespace apps
