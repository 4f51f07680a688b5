// What every stage of an export shares: the source it reads, its options, progress and summary,
// and the state of one run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/guest/export_record.hpp"
#include "apps/common/guest/guest_listing.hpp"
#include "qvproto/engine_messages.hpp"
#include "qvwin/base/fd.hpp"

namespace apps {

inline constexpr std::uint64_t kExportChunkBytes = 1048576;
inline constexpr std::uint64_t kExportPieceBytes = 65536;
inline constexpr std::uint32_t kExportReadTimeoutMs = 30000;
// After a chunk read timed out: how long each of its first pieces may take before the source
// counts as not answering (a slow bad area answers its pieces; a disk that stalls answers none).
inline constexpr std::uint32_t kExportStallCheckTimeoutMs = 5000;

// Guest error numbers and engine codes a read can answer with.
inline constexpr std::int32_t kReadIoError = 5;
inline constexpr std::int32_t kReadDeviceBusy = 16;
inline constexpr std::int32_t kReadTimedOut = 110;
inline constexpr auto kEngineNoLink = static_cast<std::int32_t>(qvproto::StatusCode::Refused);
inline constexpr auto kEngineLinkBroken = static_cast<std::int32_t>(qvproto::StatusCode::Unavailable);

struct ReadError {
    std::string message;
    std::int32_t code = 0;
};

// A source that cannot answer now (a busy device, no engine link), as against a bad area.
inline bool is_unresponsive_code(std::int32_t code) {
    return code == kReadDeviceBusy || code == kEngineNoLink || code == kEngineLinkBroken;
}

// How the export reaches the files it copies (the engine's guest calls in the product).
class ExportSource {
  public:
    virtual ~ExportSource() = default;
    virtual std::expected<std::vector<DirEntry>, ReadError> list_directory(
        std::string_view folder) = 0;
    virtual std::expected<std::string, ReadError> read_range(std::string_view path,
                                                             std::uint64_t offset,
                                                             std::uint64_t length,
                                                             std::uint32_t timeout_ms) = 0;
    virtual std::expected<std::string, std::string> hash_file(std::string_view path,
                                                              std::uint32_t timeout_ms) = 0;
    // Whether the disk under the source answers a read made now where no choice of files puts
    // it (blocks spread over the disk, past the caches that can be dropped); false when the
    // source cannot tell.
    virtual std::expected<bool, ReadError> disk_answers(std::uint32_t /*timeout_ms*/) { return false; }
};

struct ExportProgress {
    std::string current_item;
    std::uint64_t files_total = 0;
    std::uint64_t files_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bad_regions = 0;
    std::uint64_t failed_files = 0;
    bool is_listing = false;
    // While a resume reads the copies of earlier runs through before it builds on them.
    bool is_checking = false;
    std::uint64_t bytes_checked = 0;
    std::uint64_t bytes_to_check = 0;
};

// Where a run paused because its source stopped answering: a read of it there tells whether it
// answers again.
struct ExportPause {
    std::string source_path;
    std::uint64_t offset = 0;
    // Files not yet read whole; none of them has a final name.
    std::uint64_t files_waiting = 0;
    // The source did not answer the listing of this folder: its files are not known yet.
    bool listing = false;
};

class ExportProgressSink {
  public:
    virtual ~ExportProgressSink() = default;
    virtual void report_progress(const ExportProgress& progress) = 0;
    // Said just before the run ends paused for a source that stopped answering.
    virtual void report_source_pause(const ExportPause&) {}
};

struct ExportOptions {
    std::optional<std::int64_t> modified_after;
    std::optional<std::int64_t> modified_before;
    std::vector<std::string> extensions;
    bool keep_system_names = true;
    // Photos, videos, music, documents, archives.
    std::array<bool, 5> category_flags{};
    bool nas_mode = false;
};

enum class ExportVerification { None = 0, Destination = 1, Source = 2 };
std::string_view verification_name(ExportVerification mode);

struct ExportSummary {
    std::filesystem::path report_path;
    std::uint64_t copied_count = 0;
    std::uint64_t copied_with_bad_regions_count = 0;
    std::uint64_t incomplete_count = 0;
    std::uint64_t failed_count = 0;
    std::uint64_t mismatched_count = 0;
    std::uint64_t bytes_copied = 0;
    std::uint64_t unreadable_bytes = 0;
    // Folders that could not be listed: their files are not among the records.
    std::uint64_t unread_folder_count = 0;
    bool completed = false;
};

struct ExportRun {
    ExportOptions export_options;
    std::string source_base;
    std::vector<std::string> roots;
    std::filesystem::path target_folder;
    std::vector<ExportRecord> this_run;
    std::vector<ExportRecord> other_runs;
    std::string started_at;
    ExportProgress progress_state;
    std::optional<std::string> source_id;
    std::chrono::steady_clock::time_point last_journal_write;
    std::chrono::steady_clock::time_point last_progress;
    ExportSource* export_source = nullptr;
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    std::map<std::string, std::size_t, std::less<>> record_index;
    bool merge_journal_roots = false;
    bool clean_up_when_clean = false;
    ExportVerification verification = ExportVerification::Destination;
    std::uint64_t unread_folders = 0;
    // A Stop cut the check of earlier copies short: the copies written down before their renames
    // are still needed as proof by the next run.
    bool named_copies_unchecked = false;
    // The log of copies written down since the last journal write, open while it grows.
    std::shared_ptr<qvwin::Fd> named_copies_log = std::make_shared<qvwin::Fd>();
};

}  // namespace apps
