/*
 * Turns export records into keyed JSON members for a journal and reads them back, with helpers for
 * totals, ordering, report texts and local paths. Writing goes through journal_records_json and
 * record_json. Reading goes through record_from_json, whose small helpers turn missing, mistyped
 * or out-of-range members into defaults, so few faults cost the whole record. Two text tables,
 * indexed by enum value, serve both directions. One path rule is applied when a record is read and
 * again when its local path is joined to the target folder.
 */
#include "apps/common/guest/export_record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "apps/common/text/text_helpers.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

using qvproto::JsonValue;

// Indexed by ExportStatus, so the order must follow the enum's values. The texts are what journals
// hold: changing one makes journals already written read that status as Pending.
constexpr std::string_view kStatusTexts[] = {
    "pending",        "copied", "copiedWithBadRegions", "incomplete",
    "verifyMismatch", "failed", "skippedUnsupported"};

constexpr std::string_view kFailureReasonTexts[] = {"", "sourceUnresponsive"};

// Truncated toward zero; negative and not-a-number give 0, 2^64 and more the largest value.
std::uint64_t unsigned_of(const JsonValue* item) {
    const double* n = item != nullptr ? item->as_number() : nullptr;
    if (n == nullptr || std::isnan(*n) || *n <= 0) return 0;
    // The bound is exactly 2^64. It has to be tested before the cast, because converting a double
    // that does not fit the integer type is undefined behaviour.
    if (*n >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*n);
}

// Unlike unsigned_of, a missing value, another type or not-a-number stays distinguishable from 0.
// Values outside the range clamp to the nearest limit; the lower test is strict because -2^63
// itself fits.
std::optional<std::int64_t> signed_of(const JsonValue* item) {
    const double* n = item != nullptr ? item->as_number() : nullptr;
    if (n == nullptr || std::isnan(*n)) return std::nullopt;
    if (*n >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (*n < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*n);
}

// A member of another type reads like a missing one, so callers need a single fallback for both.
std::optional<std::string> text_of(const JsonValue& object, std::string_view key) {
    const JsonValue* member = qvproto::object_get(object, key);
    const std::string* text = member != nullptr ? member->as_string() : nullptr;
    if (text == nullptr) return std::nullopt;
    return *text;
}

// Guest names may hold a backslash; local names never do (they are made safe for Windows).
bool relative_without_dots(std::string_view path, bool allow_backslash) {
    // An embedded NUL is refused because C file functions would end the path there and open a
    // different name than the one checked.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return false;
    if (!allow_backslash && path.find('\\') != std::string_view::npos) return false;
    auto pieces = path_pieces_without_dots(path);
    return pieces && std::find(pieces->begin(), pieces->end(), std::string_view()) == pieces->end();
}

// Written out rather than using std::isalnum, so the answer does not depend on the locale and
// bytes of multi-byte UTF-8 characters are false.
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// The status must be one of the enumerators: the table is indexed without a range check.
std::string_view export_status_text(ExportStatus status) {
    return kStatusTexts[static_cast<std::size_t>(status)];
}

std::optional<ExportStatus> export_status_from_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kStatusTexts); ++i) {
        if (kStatusTexts[i] == text) return static_cast<ExportStatus>(i);
    }
    return std::nullopt;
}

std::string_view failure_reason_text(FailureReason reason) {
    return kFailureReasonTexts[static_cast<std::size_t>(reason)];
}

FailureReason failure_reason_from_text(std::string_view text) {
    // Starts at 1 because entry 0 is the empty text of None, which the fallback below already
    // returns.
    for (std::size_t i = 1; i < std::size(kFailureReasonTexts); ++i) {
        if (kFailureReasonTexts[i] == text) return static_cast<FailureReason>(i);
    }
    return FailureReason::None;
}

// The source path becomes the member's key and is not repeated inside the object, so
// record_from_json needs it passed in. Optional fields are left out when unset, and so is a reason
// of None.
std::pair<std::string, JsonValue> record_json(const ExportRecord& r) {
    JsonValue object = JsonValue::object();
    qvproto::put_member(object, "relativePath", std::string_view(r.relative_path));
    qvproto::put_member(object, "localPath", std::string_view(r.local_path));
    qvproto::put_member(object, "size", r.size);
    qvproto::put_member(object, "status", export_status_text(r.status));
    qvproto::put_member(object, "bytesCopied", r.bytes_copied);
    qvproto::JsonArray ranges;
    for (const ByteRange& range : r.bad_ranges) {
        // Each range is a two-number array: offset 4096 and length 512 give [4096, 512]. The
        // numbers are doubles, which hold whole values exactly up to 2^53.
        ranges.push_back(
            JsonValue(qvproto::JsonArray{JsonValue(static_cast<double>(range.offset)),
                                         JsonValue(static_cast<double>(range.length))}));
    }
    qvproto::put_member(object, "badRanges", JsonValue(std::move(ranges)));
    if (r.mtime) qvproto::put_member(object, "mtime", *r.mtime);
    if (r.sha256) qvproto::put_member(object, "sha256", std::string_view(*r.sha256));
    if (r.message) qvproto::put_member(object, "message", std::string_view(*r.message));
    if (r.partial_sha256)
        qvproto::put_member(object, "partialSha256", std::string_view(*r.partial_sha256));
    if (r.reason != FailureReason::None)
        qvproto::put_member(object, "reason", failure_reason_text(r.reason));
    return {r.source_path, std::move(object)};
}

// Current records come first, then the kept ones. Nothing is merged, so a source path found in
// both spans appears twice.
std::vector<std::pair<std::string, JsonValue>> journal_records_json(
    std::span<const ExportRecord> current, std::span<const ExportRecord> kept) {
    std::vector<std::pair<std::string, JsonValue>> out;
    out.reserve(current.size() + kept.size());
    for (const ExportRecord& r : current) out.push_back(record_json(r));
    for (const ExportRecord& r : kept) out.push_back(record_json(r));
    return out;
}

std::optional<ExportRecord> record_from_json(std::string_view source_path, const JsonValue& value) {
    if (!value.is_object()) return std::nullopt;
    ExportRecord r;
    r.source_path = source_path;
    r.relative_path = text_of(value, "relativePath").value_or("");
    // The relative path is the only member that can reject an object; the rest fall back to
    // defaults.
    if (!relative_without_dots(r.relative_path, true)) return std::nullopt;
    r.local_path = text_of(value, "localPath").value_or("");
    // A name the journal cannot vouch for is chosen again.
    if (!is_safe_relative_path(r.local_path)) r.local_path.clear();
    r.size = unsigned_of(qvproto::object_get(value, "size"));
    r.status = export_status_from_text(text_of(value, "status").value_or(""))
                   .value_or(ExportStatus::Pending);
    // Size must be read first, as it caps the count: a size of 100 with bytesCopied 250 gives 100.
    r.bytes_copied = std::min(unsigned_of(qvproto::object_get(value, "bytesCopied")), r.size);
    if (const JsonValue* ranges = qvproto::object_get(value, "badRanges"))
        r.bad_ranges = collect_bad_ranges(*ranges);
    r.mtime = signed_of(qvproto::object_get(value, "mtime"));
    r.sha256 = text_of(value, "sha256");
    r.message = text_of(value, "message");
    r.partial_sha256 = text_of(value, "partialSha256");
    r.reason = failure_reason_from_text(text_of(value, "reason").value_or(""));
    return r;
}

JsonValue json_string_array(std::span<const std::string> texts) {
    return qvproto::json_text_array(texts);
}

// Entries that are not arrays are skipped, and a missing number counts as 0: [[4096, 512], "x",
// [7]] gives {4096, 512} and {7, 0}.
std::vector<ByteRange> collect_bad_ranges(const JsonValue& array) {
    std::vector<ByteRange> ranges;
    const qvproto::JsonArray* items = array.as_array();
    if (items == nullptr) return ranges;
    for (const JsonValue& item : *items) {
        const qvproto::JsonArray* pair = item.as_array();
        if (pair == nullptr) continue;
        ranges.push_back({unsigned_of(pair->size() > 0 ? &(*pair)[0] : nullptr),
                          unsigned_of(pair->size() > 1 ? &(*pair)[1] : nullptr)});
    }
    return ranges;
}

// Ranges that overlap are counted once each, not merged. After saturating, the total stays at the
// largest value.
std::uint64_t sum_range_lengths(std::span<const ExportRecord> records) {
    std::uint64_t total = 0;
    for (const ExportRecord& r : records) {
        for (const ByteRange& range : r.bad_ranges) {
            // A hostile journal's lengths saturate instead of wrapping.
            if (__builtin_add_overflow(total, range.length, &total))
                total = std::numeric_limits<std::uint64_t>::max();
        }
    }
    return total;
}

std::vector<std::string> collect_range_texts(std::span<const ByteRange> ranges) {
    std::vector<std::string> texts;
    texts.reserve(ranges.size());
    for (const ByteRange& r : ranges)
        texts.push_back(std::to_string(r.offset) + "+" + std::to_string(r.length));
    return texts;
}

std::string text_or_unreadable(const std::optional<std::string>& text) {
    return text.value_or("unreadable");
}

// Builds model, size and volume id into one text of letters, digits, '_' and '-'. Model " Disk
// A1/x ", size 1000 and uuid "12ab-34cd" give "Disk_A1_x-1000-12ab34cd". A uuid without letters or
// digits drops the last part together with its dash.
std::string export_source_id(const qvproto::DiskRecord& disk) {
    std::string model;
    for (char c : disk.device_model) model.push_back(ascii_alnum(c) ? c : '_');
    std::size_t first = model.find_first_not_of('_');
    // A model of nothing but underscores must be caught here, since substr throws when its start
    // is npos.
    model = first == std::string::npos
                ? std::string()
                : model.substr(first, model.find_last_not_of('_') - first + 1);
    std::string id = model + "-" + std::to_string(disk.size_bytes);
    std::string uuid;
    for (char c : disk.volume_uuid) {
        if (ascii_alnum(c)) uuid.push_back(c);
    }
    return uuid.empty() ? id : id + "-" + uuid;
}

void restart_record(ExportRecord& r) {
    r.status = ExportStatus::Pending;
    // The count and partial_sha256 belong together, as the digest covers exactly that many bytes;
    // both are cleared here. Size and mtime are kept.
    r.bytes_copied = 0;
    r.sha256.reset();
    r.message.reset();
    r.reason = FailureReason::None;
    r.partial_sha256.reset();
    r.bad_ranges.clear();
}

void sort_records_by_relative_path(std::vector<ExportRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const ExportRecord& a, const ExportRecord& b) {
                         // The separator takes part in the order as a plain byte: "a-b" sorts
                         // before "a/b", because '-' is 0x2D and '/' is 0x2F.
                         return a.relative_path < b.relative_path;
                     });
}

// Adds to the names already in the set. They go in lower case, so paths that differ only in case
// collide, and lookups must lower-case the same way.
void collect_record_local_paths(std::span<const ExportRecord> records, UsedNames& used) {
    for (const ExportRecord& r : records) {
        if (!r.local_path.empty()) used.insert(qvwin::unicode_lower(r.local_path));
    }
}

bool is_safe_relative_path(std::string_view path) {
    return relative_without_dots(path, false);
}

std::optional<std::filesystem::path> local_path_in_target(const std::filesystem::path& target,
                                                          std::string_view local_path) {
    // The check has to precede the join, because appending a path that starts with '/' would
    // discard the target folder.
    if (!is_safe_relative_path(local_path)) return std::nullopt;
    return target / std::filesystem::path(std::string(local_path));
}

}  // namespace apps
