/*
 * Follows a scan or imaging job by asking the guest for its status and turning the answer into
 * page updates, and has thumbnails made for listed photos. A poll reads the job's state and log
 * text, posts what it shows and ends the job once the state is neither empty nor "running". The
 * job lives in worker.state and must be there when a poll starts; branches that drop it go on with
 * values taken out before. Progress lines stay in the scan job as makers, from which
 * retranslate_scan_page renders them in another language. Photos go from a queue to the maker, and
 * its pictures go through keep_thumbnails into the cache.
 */
#include "apps/recovery/worker/job_following.hpp"
#include "apps/recovery/worker/previews.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/export/export_texts.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/disk_imaging.hpp"
#include "apps/recovery/worker/disk_wait.hpp"
#include "apps/recovery/worker/imaging_map.hpp"
#include "apps/recovery/worker/results_folder.hpp"
#include "apps/recovery/worker/thumbnail_maker.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/guest_replies.hpp"

namespace apps {

namespace {

// Queue entries looked at in one pass, counting those dropped because their row is no longer
// listed.
constexpr std::size_t kThumbnailsPerPass = 4;
// Photos handed to the maker at most: it reads them one after another.
constexpr std::size_t kThumbnailsInHand = 2;
// Going over this empties the whole cache, not just its oldest pictures.
constexpr std::size_t kThumbnailCacheLimit = 2000;
// Kept as text because request fields are strings. 131072 bytes times kEndLogPages makes the 512
// MiB below.
constexpr std::string_view kLogPageLimit = "131072";
// Pages read at the end of a search at most (512 MiB of log), whatever the guest says.
constexpr std::size_t kEndLogPages = 4096;

// Digits with one optional leading "+"; none for anything else.
std::optional<std::uint64_t> unsigned_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Anything unreadable becomes 0. std::from_chars also accepts "inf" and "nan", so the finite check
// keeps them out of the progress fraction.
double number_text(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
    return value;
}

// Converting a double outside the 64-bit range is undefined, so both ends are caught first. The
// negated test also sends NaN to 0.
std::uint64_t whole_bytes(double value) {
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(value);
}

// part * 100 / whole without overflow, for part <= whole.
std::uint64_t percent_of(std::uint64_t part, std::uint64_t whole) {
    // whole must not be 0; recover_progress checks that first. For 300 of 400 the first term is 0
    // and the second is 30000 / 400 = 75.
    return part / whole * 100 + part % whole * 100 / whole;
}

// A missing key and an empty value look the same to callers, which is why a reply without a state
// counts as a job still running.
std::string field(const qvproto::TextMap& form, std::string_view key) {
    return qvproto::text_map_get(form, key).value_or("");
}

// The last line of a log tail, without its line end.
std::string last_line(std::string_view tail) {
    // One line end is dropped first, so "a\nb\n" gives "b" and not the empty text after it.
    if (tail.ends_with('\n')) tail.remove_suffix(1);
    auto at = tail.rfind('\n');
    std::string_view line = at == std::string_view::npos ? tail : tail.substr(at + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

// The job is destroyed here, so neither the error nor anything used afterwards may refer into it.
void scan_job_failed(Worker& worker, const LocalText& error) {
    worker.state.scan_job.reset();
    post_error(worker, error);
    worker.post(update::ShowDisksPage{});
}

// Callers test the result to decide whether the line's maker replaces the one kept in the job.
std::optional<QString> text_if_any(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return ui_text(text);
}

}  // namespace

// Adds the page's signature records to job.found, moves log_offset past what was used up and
// returns the last progress record of the page, or none. The offset must match the consumed bytes
// exactly, or the next page would repeat or lose lines.
std::optional<ScanProgress> read_log_page(ScanJob& job, const qvproto::TextMap& reply, bool ended) {
    const std::string page_text = field(reply, qvproto::job_status::log_page);
    std::string_view page = page_text;
    std::uint64_t advance = 0;
    const std::optional<std::uint64_t> page_bytes = unsigned_text(field(reply, qvproto::job_status::log_page_bytes));
    if (page.empty() && page_bytes && *page_bytes > 0) {
        // The guest trimmed the log's front: the page starts in a hole, which reads as text
        // that ends at once. Its bytes are gone; paging goes on after them.
        advance = *page_bytes;
    } else if (!ended) {
        // The last line may still be half written, so reading stops after the last line end and
        // the rest is fetched again. "kind=a\nkin" has 10 bytes and advances 7; a page without a
        // line end advances 0.
        auto cut = page.rfind('\n');
        page = cut == std::string_view::npos ? std::string_view() : page.substr(0, cut + 1);
        advance = page.size();
    } else {
        // An ended log grows no further, so a last line without a line end is taken too. The
        // guest's byte count goes first because a page's text can be shorter than the bytes it
        // stands for.
        advance = unsigned_text(field(reply, qvproto::job_status::log_page_bytes)).value_or(page.size());
    }
    std::optional<ScanProgress> progress;
    while (!page.empty()) {
        auto end = page.find('\n');
        std::string_view line = page.substr(0, end);
        page = end == std::string_view::npos ? std::string_view() : page.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto record = qvproto::decode_form(line);
        const std::string kind = field(record, qvproto::signature_scan::kind);
        if (kind == "signature") {
            job.found.push_back(std::move(record));
        } else if (kind == "progress") {
            // Without a readable end above 0 there is nothing to divide by, and an earlier
            // progress record of the page stays.
            const double position = number_text(field(record, qvproto::signature_scan::position));
            const double end_at = number_text(field(record, qvproto::signature_scan::end));
            if (end_at > 0)
                progress = ScanProgress{local_text("已检查 {0} / {1}", ByteSize{whole_bytes(position)},
                                               ByteSize{whole_bytes(end_at)}),
                                        LocalText(std::string()), static_cast<float>(position / end_at)};
        }
    }
    job.log_offset += advance;
    return progress;
}

// Expects whole lines in log_tail. A tail that does not read gives an empty ScanProgress, which
// the page shows as an indeterminate bar, and leaves last_count alone.
ScanProgress recover_progress(ScanJob& job, std::string_view log_tail, Clock::time_point now) {
    ScanProgress shown;
    auto line = read_job_log_lines(log_tail);
    if (!line) return shown;
    // The log's own total goes first, with the source size standing in when the log gives 0. If
    // both are 0, neither progress nor fraction is set.
    const std::uint64_t total = line->total != 0 ? line->total : job.source_bytes;
    if (total != 0) {
        if (line->read < total)
            shown.fraction = static_cast<float>(line->read) / static_cast<float>(total);
        // The log may report more read than the total, so the figure is capped and the percentage
        // stays at 100 at most.
        shown.progress = local_text("已读 {0} / {1}（{2}%）", ByteSize{line->read}, ByteSize{total},
                                percent_of(std::min(line->read, total), total));
        const std::chrono::duration<double> run = now - job.started;
        // A rate from the first seconds says little, so the estimate waits for ten. 300 of 900
        // bytes in 30 s is 10 a second, which leaves 600 / 10 = 60 s.
        if (line->read < total && line->read > 0 && run.count() >= 10.0) {
            const double rate = static_cast<double>(line->read) / run.count();
            const std::uint64_t rest = whole_bytes(static_cast<double>(total - line->read) / rate);
            // The line so far is copied into the new maker, so a later call renders both parts in
            // the language of that moment.
            shown.progress = LocalText([read = shown.progress, rest] {
                return read.text() + format_translated(" · 剩余约 {0}", format_remaining(rest));
            });
        }
    }
    shown.found = local_text("已找到 {0} 个文件（{1}）", line->files, ByteSize{line->bytes});
    job.last_count = line->files;
    return shown;
}

// An empty queue is not enough to stop: photos still in the maker's hands have to be collected by
// a later make_thumbnails.
bool thumbnails_due(const WorkerState& state) {
    return !state.thumbnail_queue.empty() || (state.thumbnail_maker && state.thumbnail_maker->in_hand() > 0);
}

namespace {

// The row of the listing with this path.
std::optional<std::size_t> listed_row(const WorkerState& state, const std::string& path) {
    if (!state.listing) return std::nullopt;
    const auto& rows = state.listing->rows;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const DirEntry& r) { return r.path == path; });
    if (row == rows.end()) return std::nullopt;
    return static_cast<std::size_t>(row - rows.begin());
}

// The maker's pictures of rows still listed, from the source they were read from.
void take_made(WorkerState& state, std::vector<std::pair<std::size_t, CompactPicture>>& made) {
    for (ThumbnailMaker::Made& picture : state.thumbnail_maker->take_made()) {
        // The key is worked out again from the present state, so a picture from an earlier source
        // is dropped even if the new listing has the same path.
        if (picture.key != thumbnail_key(state, picture.path)) continue;
        if (auto row = listed_row(state, picture.path)) made.emplace_back(*row, std::move(picture.picture));
    }
}

}  // namespace

// One pass collects finished pictures, hands over more photos within both limits and then stores
// what it collected. The maker is created on the first pass and kept for later ones.
void make_thumbnails(Worker& worker) {
    auto& state = worker.state;
    if (!state.thumbnail_maker) state.thumbnail_maker = std::make_shared<ThumbnailMaker>(state.engine.client);
    ThumbnailMaker& maker = *state.thumbnail_maker;
    std::vector<std::pair<std::size_t, CompactPicture>> made;
    take_made(state, made);
    for (std::size_t taken = 0; taken < kThumbnailsPerPass && !state.thumbnail_queue.empty() &&
                                maker.in_hand() < kThumbnailsInHand;
         ++taken) {
        DirEntry item = std::move(state.thumbnail_queue.front());
        state.thumbnail_queue.pop_front();
        // The listing may have changed since the photo was queued; a photo no longer in it is
        // dropped for good.
        if (!listed_row(state, item.path)) continue;
        auto rescue = current_rescue_id(state.engine);
        // This check must pass before engine.rescue is dereferenced below. On failure the photo is
        // logged and not queued again.
        if (!rescue) {
            log_line("thumbnail {}: {}", item.path, rescue.error());
            continue;
        }
        // Computed before the item is moved into the maker, since the key needs its path.
        std::string key = thumbnail_key(state, item.path);
        maker.add(std::move(key), *state.engine.rescue, std::move(item));
    }
    keep_thumbnails(worker, std::move(made));
}

// The row numbers must belong to the present listing, as they are used to index it unchecked.
void keep_thumbnails(Worker& worker, std::vector<std::pair<std::size_t, CompactPicture>> made) {
    auto& state = worker.state;
    std::vector<std::size_t> rows;
    for (auto& [row, picture] : made) {
        state.thumbnail_cache.insert_or_assign(thumbnail_key(state, state.listing->rows[row].path),
                                               std::move(picture));
        rows.push_back(row);
    }
    if (state.thumbnail_cache.size() > kThumbnailCacheLimit) {
        // Every row loses its picture, the ones just made too.
        std::vector<std::size_t> shown = rows_with_thumbnails(worker);
        // Cleared only after the rows with pictures were gathered, because an empty cache can no
        // longer tell which ones need repainting.
        state.thumbnail_cache.clear();
        if (!rows.empty()) post_row_changes(worker, shown);
    } else if (!rows.empty()) {
        post_row_changes(worker, rows);
    }
}

namespace {

// A search that ended is read to the end of its log, page after page, until a page brings
// nothing more (its last lines may have come after the size the first page was read at).
std::optional<ScanProgress> read_rest_of_log(Worker& worker, ScanJob& job) {
    std::optional<ScanProgress> shown;
    for (std::size_t pages = 0; pages < kEndLogPages; ++pages) {
        const std::uint64_t before = job.log_offset;
        auto reply = guest_request(worker.state.engine, qvproto::GuestOp::jobStatus,
                                   {{"log_offset", std::to_string(job.log_offset)},
                                    {"log_limit", std::string(kLogPageLimit)}});
        // A failed request ends the reading quietly; the records already read stay in the job.
        if (!reply) break;
        if (auto page = read_log_page(job, reply_form(*reply), true)) shown = std::move(page);
        // An offset that did not move means the end of the log, and going on would ask for the
        // same page again.
        if (job.log_offset <= before) break;
    }
    return shown;
}

}  // namespace

// job refers into worker.state.scan_job and dies with it, so nothing may use it after a reset or
// scan_job_failed. The order matters: read the reply, post the progress, then end the job, so the
// last figures go out before the ending.
void poll_scan_job(Worker& worker) {
    auto& job = *worker.state.scan_job;
    // A partition search reads its log page by page from log_offset, because every record counts.
    // Other scans send no fields and need just the newest line of log_tail.
    const bool partitions = job.mode == "partitions";
    GuestFields fields;
    if (partitions)
        fields = {{"log_offset", std::to_string(job.log_offset)},
                  {"log_limit", std::string(kLogPageLimit)}};
    auto reply = call_answering_language(worker, [&](EngineSession& session) {
        return guest_request(session, qvproto::GuestOp::jobStatus, fields);
    });
    // The rescue went with the engine or the disk: the job stays dependent work, so the
    // engine-loss check ends the session with its own text.
    if (!reply && !worker.state.engine.rescue) return;
    if (!reply) {
        // The guest job may still run: a job the worker no longer follows is stopped.
        (void)guest_request(worker.state.engine, qvproto::GuestOp::jobStatus, {{"action", "cancel"}});
        return scan_job_failed(worker, reply.error());
    }
    const auto form = reply_form(*reply);
    job.last_poll = worker.now();
    const std::string state = field(form, qvproto::job_status::state);
    const bool ended = !state.empty() && state != "running";

    update::UpdateScanProgress progress;
    progress.progress_text = ui_text(format_translated(
        "已用 {0}", format_duration(whole_seconds_since(worker, job.started))));
    ScanProgress shown;
    if (!partitions) {
        // While the job runs its last line may still be half written.
        std::string tail = field(form, qvproto::job_status::log_tail);
        // Cuts behind the last line end: "a\nb" becomes "a\n", and a tail without any line end
        // becomes empty.
        if (!ended) tail.resize(tail.rfind('\n') == std::string::npos ? 0 : tail.rfind('\n') + 1);
        shown = recover_progress(job, tail, worker.now());
    } else {
        if (auto page = read_log_page(job, form, ended)) shown = std::move(*page);
        if (ended) {
            // Progress from the later pages replaces that of the first; without any, the first
            // page's stays.
            if (auto rest = read_rest_of_log(worker, job)) shown = std::move(*rest);
        }
        // Runs after the rest of the log was read, so the final count includes the records from
        // its last pages.
        const std::size_t found = add_found_rows(job);
        shown.found = local_text("找到 {0} 个可能的分区", found);
        // The captions are built and sent only when the count changed, not on every poll.
        if (static_cast<std::uint64_t>(found) != job.last_count) {
            job.last_count = static_cast<std::uint64_t>(found);
            progress.found_partitions = found_partition_captions(worker);
        }
    }
    progress.status_text = text_if_any(shown.progress.text());
    progress.found_text = text_if_any(shown.found.text());
    // Kept for a change of language while the next poll waits.
    if (progress.status_text) job.status = shown.progress.maker();
    if (progress.found_text) job.found_line = shown.found.maker();
    // A job whose reads the disk leaves unanswered says so in place of how far it read.
    if (!ended) {
        // Replaces the posted text after job.status was stored, so the kept maker still tells how
        // far the job has read.
        if (auto waiting = disk_wait_line(job_disk_silence(form))) {
            progress.status_text = ui_text(*waiting);
            progress.disk_waiting = true;
        }
    }
    progress.indeterminate = !shown.fraction.has_value();
    if (shown.fraction) progress.fraction = *shown.fraction;
    worker.post(std::move(progress));

    MaybeError error;
    if (state.empty() || state == "running") return;
    if (state == "finished") {
        // A reply without readable elapsed seconds passes 0.
        error = end_scan_job(
            worker, true,
            unsigned_text(field(form, qvproto::job_status::elapsed_seconds)).value_or(0));
    } else if (state == "cancelled") {
        error = end_scan_job(worker, false, 0);
    } else {
        const std::string code = field(form, qvproto::job_status::exit_code);
        const std::string line = last_line(field(form, qvproto::job_status::log_tail));
        // Outside a partition search this code ends the job with the same true as a finished one,
        // since the files found so far remain usable. A partition search with it goes to the
        // general failure below.
        if (!partitions && code == "28") {
            post_error(worker, local_text("结果所在的磁盘快满了，扫描已停止。已经找到的文件可以继续浏览和恢复。"));
            error = end_scan_job(worker, true, 0);
        } else {
            // A failed scan's image is no result: it goes, so it is never listed as one. The
            // guest's own line stays in the log; the user reads the failure in their language.
            const std::string results = std::filesystem::path(job.local_image).parent_path().string();
            // Measured before the image is removed, because removing it frees space and could hide
            // that the disk was full.
            const bool no_room = scan_room_refusal(folder_free_bytes(results), job.source_bytes).has_value();
            std::error_code ec;
            if (!job.local_image.empty()) std::filesystem::remove(job.local_image, ec);
            log_line("scan failed ({}): {}", code, line);
            // From here on only the local copies such as code and no_room may be used.
            worker.state.scan_job.reset();
            worker.post(update::ShowDisksPage{});
            error = no_room ? local_text("结果文件夹所在的磁盘空间不够，扫描没有完成。请换一个空间更大的文件夹再扫描。")
                            : local_text("扫描失败（{0}），详细原因已写进日志。", code);
        }
    }
    if (error) scan_job_failed(worker, *error);
}

// Needs a scan job. Stored makers give the lines again without asking the guest, and the starting
// text stands in until a poll has stored a status.
void retranslate_scan_page(Worker& worker) {
    const ScanJob& job = *worker.state.scan_job;
    update::RetranslateScanPage page{
        ui_text(job.title()), ui_text(job.subtitle()),
        ui_text(format_translated("已用 {0}", format_duration(whole_seconds_since(worker, job.started)))),
        job.status ? std::optional(ui_text(job.status())) : std::optional(ui_tr("正在启动…")), std::nullopt, std::nullopt};
    if (job.found_line) page.found = ui_text(job.found_line());
    if (job.mode == "partitions") page.found_partitions = found_partition_captions(worker);
    worker.post(std::move(page));
}

// Needs an imaging job. While it runs, a poll just notes the time and the disk's silence and
// refreshes the panel; the map file is read here once the job has ended.
void poll_imaging_job(Worker& worker) {
    auto reply = call_answering_language(worker, [](EngineSession& session) {
        return guest_request(session, qvproto::GuestOp::jobStatus, {});
    });
    if (!reply && !worker.state.engine.rescue) return;
    if (!reply) {
        // Dropped before the refresh, so the panel is drawn without a running job.
        worker.state.imaging_job.reset();
        (void)guest_request(worker.state.engine, qvproto::GuestOp::jobStatus, {{"action", "cancel"}});
        refresh_imaging_status(worker);
        post_error(worker, reply.error());
        return;
    }
    const auto form = reply_form(*reply);
    worker.state.imaging_job->last_poll = worker.now();
    worker.state.imaging_job->disk_silent = job_disk_silence(form);
    refresh_imaging_status(worker);
    const std::string state = field(form, qvproto::job_status::state);
    if (state.empty() || state == "running") return;

    // Moved out before the reset, because the disk name and map path are still needed for the log
    // line and the failure text.
    ImagingJob job = std::move(*worker.state.imaging_job);
    worker.state.imaging_job.reset();
    auto map = read_imaging_map_file(job.map_file);
    // An unreadable map is logged as "None", which keeps it apart from a map with 0 bytes in that
    // state.
    auto sum = [&](ImagingBlockState block) {
        return map ? fmt::format("Some({})", imaging_bytes_in(*map, block)) : std::string("None");
    };
    log_line("imaging {} ended: {} rescued {} bad {}", job.disk_name, state,
             sum(ImagingBlockState::Finished), sum(ImagingBlockState::BadSector));
    // The refresh above still saw the job; this one shows the panel without it.
    refresh_imaging_status(worker);
    if (state == "failed") {
        std::error_code ec;
        const std::filesystem::space_info room =
            std::filesystem::space(std::filesystem::path(job.map_file).parent_path(), ec);
        // When the free space cannot be read, the largest value is passed, so an unknown amount is
        // not taken for a full disk.
        post_error(worker,
                   imaging_failure_text(field(form, qvproto::job_status::exit_code),
                                        last_line(field(form, qvproto::job_status::log_tail)),
                                        ec ? UINT64_MAX : room.available));
    }
}

}  // namespace apps
