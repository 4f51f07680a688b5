/*
 * Turns the signature hits of a partition search into captioned rows, one for each start offset,
 * and opens the one the user picks. While the search runs, add_found_rows converts new hits into
 * rows kept in the job. open_found doesn't open anything itself: it stores the wanted offset in
 * open_after_stop and asks the guest to cancel. end_partition_search then builds the final list,
 * shows it, and opens the partition at the stored offset if there is one.
 */
#include "apps/recovery/worker/partition_finder.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_set>
#include <string_view>

#include <fmt/format.h>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/guest/guest_listing.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

// A type not named here gives none, and add_found_row then leaves the hit out of the list.
std::optional<std::string> type_display_name(const qvproto::TextMap& record) {
    std::string_view type = record_text(record, qvproto::signature_scan::type);
    if (type == "fat") {
        auto variant = record.find("variant");
        if (variant == record.end()) return "FAT";
        // The variant names the kind of FAT when the record has one: "fat32" gives "FAT32".
        return qvwin::unicode_upper(variant->second);
    }
    if (type == "ext") return "Ext4";
    if (type == "xfs") return "XFS";
    if (type == "ntfs") return "NTFS";
    if (type == "exfat") return "exFAT";
    if (type == "btrfs") return "Btrfs";
    return std::nullopt;
}

// A decimal number with an optional sign; nothing else, and nothing beyond 64 bits.
std::optional<std::int64_t> read_signed(std::string_view text) {
    // from_chars takes a minus but no plus, so the plus is removed by hand; "+-5" is refused here
    // because the rest would read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be reached, so "12x" is refused rather than read as 12.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool is_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // The largest unsigned 64-bit number has 20 digits, so longer texts are refused, even those
    // padded with zeros.
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

LocalText caption_of(const qvproto::TextMap& record, const std::string& name, std::int64_t start) {
    std::string label(trim_unicode_space(record_text(record, qvproto::signature_scan::label)));
    std::string label_part = label.empty() ? "" : " “" + label + "”";
    std::string_view bytes = record_text(record, qvproto::signature_scan::bytes);
    std::optional<std::uint64_t> size;
    // A size that isn't a plain decimal is left out of the caption; it doesn't cost the hit its
    // row.
    if (is_decimal(bytes)) size = read_unsigned(bytes);
    // Everything is captured by value, since the caption can be made again after the record is
    // gone. The start was checked to be non-negative before this call, so its cast keeps the
    // value.
    return LocalText([name, label_part, start, size] {
        return format_translated("{0}{1} · 起始位置 {2}{3}", name, label_part,
                                 format_size(static_cast<std::uint64_t>(start)),
                                 size ? " · " + format_size(*size) : std::string());
    });
}

void add_found_row(std::vector<FoundRow>& rows, std::unordered_set<std::int64_t>& starts,
                   const qvproto::TextMap& record) {
    std::optional<std::string> name = type_display_name(record);
    if (!name) return;
    std::optional<std::int64_t> start = read_signed(record_text(record, qvproto::signature_scan::start));
    // The insert comes last, so only a usable start is remembered. The first hit at an offset
    // wins, and because the type was checked earlier, an unknown type can't take the offset from a
    // known one.
    if (!start || *start < 0 || !starts.insert(*start).second) return;
    rows.push_back({*start, caption_of(record, *name, *start)});
}

// The job following shows a failed opening on the disk page: nothing of the attempt stays (a
// mount it made is undone), and the list of found partitions goes with the page that showed it,
// so the worker keeps no listing the window does not show.
void forget_failed_opening(Worker& worker, std::size_t mounts_before) {
    // Only the mounts beyond the earlier count are undone; those made before the attempt stay.
    worker.state.preview_mounts.unmount_after(worker.state.engine, mounts_before);
    worker.state.listing.reset();
}

}  // namespace

std::vector<FoundRow> found_partition_rows(std::span<const qvproto::TextMap> found) {
    std::vector<FoundRow> rows;
    std::unordered_set<std::int64_t> starts;
    for (const qvproto::TextMap& record : found) add_found_row(rows, starts, record);
    return rows;
}

std::size_t add_found_rows(ScanJob& job) {
    // The position is kept in the job, so each hit is converted once: with 5 hits and the position
    // at 3, only hits 3 and 4 are read. The starts are kept there too, which catches an offset
    // repeated in a later page.
    for (; job.found_rows_from < job.found.size(); ++job.found_rows_from)
        add_found_row(job.found_rows, job.found_starts, job.found[job.found_rows_from]);
    return job.found_rows.size();
}

SplitFoundRows split_known_partitions(std::vector<FoundRow> rows,
                                      std::span<const std::uint64_t> known_starts) {
    SplitFoundRows split;
    for (FoundRow& row : rows) {
        // Rows keep their order within each group; the cast is sound because rows are made only
        // with starts of 0 or more.
        bool known = std::ranges::find(known_starts, static_cast<std::uint64_t>(row.start)) !=
                     known_starts.end();
        (known ? split.known : split.others).push_back(std::move(row));
    }
    return split;
}

std::vector<FoundRow> finder_list_rows(std::vector<FoundRow> rows,
                                       std::span<const std::uint64_t> known_starts) {
    SplitFoundRows split = split_known_partitions(std::move(rows), known_starts);
    std::vector<FoundRow> list = std::move(split.others);
    for (FoundRow& row : split.known) {
        // The suffix wraps the caption's maker, not its text, so both parts change with the
        // language.
        row.caption = LocalText([found = row.caption.maker()] { return found() + std::string(tr(" · 现有分区")); });
        list.push_back(std::move(row));
    }
    return list;
}

QStringList found_partition_captions(Worker& worker) {
    QStringList captions;
    if (!worker.state.scan_job) return captions;
    ScanJob& job = *worker.state.scan_job;
    // The captions follow the order of found_rows, which open_found indexes.
    add_found_rows(job);
    captions.reserve(static_cast<qsizetype>(job.found_rows.size()));
    for (const FoundRow& row : job.found_rows) captions.push_back(ui_text(row.caption.text()));
    return captions;
}

MaybeError open_found(Worker& worker, std::size_t index) {
    WorkerState& state = worker.state;
    if (!state.scan_job || state.scan_job->mode != "partitions") return std::nullopt;
    // Rows are only added at the end here, so an index from a list shown earlier still names the
    // same row.
    add_found_rows(*state.scan_job);
    const std::vector<FoundRow>& rows = state.scan_job->found_rows;
    if (index >= rows.size()) return std::nullopt;
    // The offset is stored rather than the index, because the final list puts existing partitions
    // last and so can move the row.
    state.open_after_stop = static_cast<std::uint64_t>(rows[index].start);
    // The page's status line until the search has stopped, made again after a change of language.
    state.scan_job->status = [] { return std::string(tr("正在停止查找，然后打开这个分区…")); };
    worker.post(update::ShowOpeningFoundPartition{});
    auto stopped = guest_request(state.engine, qvproto::GuestOp::jobStatus, {{"action", "cancel"}});
    if (!stopped) return stopped.error();
    return std::nullopt;
}

MaybeError end_partition_search(Worker& worker, ScanJob job, bool finished) {
    WorkerState& state = worker.state;
    std::vector<std::uint64_t> known;
    if (const DiskRecord* disk = selected_disk_record(worker)) {
        // With no disk selected the known offsets stay empty, and every row counts as a new find.
        for (const qvproto::PartitionRecord& partition : disk->partitions) known.push_back(partition.offset);
    }
    // Hits that came after the last conversion are added before the rows are moved out of the job.
    add_found_rows(job);
    std::vector<FoundRow> rows = finder_list_rows(std::move(job.found_rows), known);
    append_log(fmt::format("result: partitions {}{}", rows.size(), finished ? "" : " (stopped)"));
    worker.post(update::ShowPartitionSearchEnd{finished});

    Listing listing;
    listing.crumbs = {{std::string(tr("找到的分区")), "", [] { return std::string(tr("找到的分区")); }}};
    listing.source_name = job.label;
    listing.status_line = finished ? "分区查找完成" : "分区查找已停止";
    // These rows have no device, only an offset; the search for the wanted partition below relies
    // on that.
    for (const FoundRow& row : rows)
        listing.volumes.push_back(VolumeRow{std::nullopt, static_cast<std::uint64_t>(row.start), "", row.caption});
    // The listing goes into the state first, as show_volume_list is given only the worker.
    state.listing = std::move(listing);
    show_volume_list(worker);

    // The wish is cleared as it is read, so a later search's end doesn't open this partition
    // again.
    std::optional<std::uint64_t> wanted = std::exchange(state.open_after_stop, std::nullopt);
    if (!wanted) return std::nullopt;
    for (const VolumeRow& volume : state.listing->volumes) {
        if (volume.device || volume.offset != *wanted) continue;
        const LocalText caption = volume.text;  // the opening changes the listing
        // Counted before the opening, so that a failure can tell the attempt's mounts from older
        // ones.
        const std::size_t mounts_before = state.preview_mounts.size();
        MaybeError failed = open_offset_partition(worker, *wanted, caption);
        if (failed) forget_failed_opening(worker, mounts_before);
        // The loop must end here: a failed opening has reset the listing whose volumes it walks.
        return failed;
    }
    // A wanted offset that isn't in the list opens nothing and is no error; the list stays shown.
    return std::nullopt;
}

}  // namespace apps
