// One file of an export as its journal keeps it: the JSON form and back, ordering, totals,
// the report's texts for unreadable regions, and the identity of the source disk.
// Journals are read back from a folder the user picked: a record whose local path would lead
// outside the target folder keeps no local path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/common/text/names.hpp"
#include "qvproto/json_value.hpp"
#include "qvproto/records.hpp"

namespace apps {

enum class ExportStatus {
    Pending = 0,
    Copied = 1,
    CopiedWithBadRegions = 2,
    Incomplete = 3,
    VerifyMismatch = 4,
    Failed = 5,
    SkippedUnsupported = 6,
};

// Why a failed record failed, where the export acts on it; the message is for people only.
enum class FailureReason {
    None = 0,
    // The source stopped answering while the file was read: the file waits for the disk.
    SourceUnresponsive = 1,
};

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

struct ExportRecord {
    std::string source_path;
    std::string relative_path;
    std::string local_path;
    std::uint64_t size = 0;
    ExportStatus status = ExportStatus::Pending;
    std::uint64_t bytes_copied = 0;
    std::vector<ByteRange> bad_ranges;
    std::optional<std::int64_t> mtime;
    std::optional<std::string> sha256;
    std::optional<std::string> message;
    // Digest of the first bytes_copied bytes of an unfinished copy, checked before a resume
    // builds on them.
    std::optional<std::string> partial_sha256;
    // Journaled as "reason" beside the message; a journal without it reads as None.
    FailureReason reason = FailureReason::None;
    // Set when the source changed since the copy at the record's name was made (never journaled):
    // the new copy takes that copy's place once it is verified.
    bool replaces_earlier_copy = false;
    bool operator==(const ExportRecord&) const = default;
};

std::string_view export_status_text(ExportStatus status);
std::optional<ExportStatus> export_status_from_text(std::string_view text);
std::string_view failure_reason_text(FailureReason reason);
// An unknown or missing text is None, so a journal of a later version still reads.
FailureReason failure_reason_from_text(std::string_view text);

std::pair<std::string, qvproto::JsonValue> record_json(const ExportRecord& record);
std::vector<std::pair<std::string, qvproto::JsonValue>> journal_records_json(
    std::span<const ExportRecord> current, std::span<const ExportRecord> kept);
// A journal member back into a record; none when the value is not an object or names no
// usable relative path.
std::optional<ExportRecord> record_from_json(std::string_view source_path,
                                             const qvproto::JsonValue& value);
qvproto::JsonValue json_string_array(std::span<const std::string> texts);
std::vector<ByteRange> collect_bad_ranges(const qvproto::JsonValue& array);
std::uint64_t sum_range_lengths(std::span<const ExportRecord> records);
std::vector<std::string> collect_range_texts(std::span<const ByteRange> ranges);
std::string text_or_unreadable(const std::optional<std::string>& text);
std::string export_source_id(const qvproto::DiskRecord& disk);
// Back to pending with nothing copied; the local path stays, so the copy is made again in place.
void restart_record(ExportRecord& record);
// By relative path, bytes as unsigned, stable.
void sort_records_by_relative_path(std::vector<ExportRecord>& records);
void collect_record_local_paths(std::span<const ExportRecord> records, UsedNames& used);

// A relative "/"-separated path with no empty, "." or ".." piece and no NUL or backslash.
bool is_safe_relative_path(std::string_view path);
// The target folder joined with a safe relative path; none for any other path.
std::optional<std::filesystem::path> local_path_in_target(const std::filesystem::path& target,
                                                          std::string_view local_path);

}  // namespace apps
