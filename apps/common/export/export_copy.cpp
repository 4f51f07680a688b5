#include "apps/common/export/export_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "apps/common/base/sha256.hpp"
#include "apps/common/base/whole_files.hpp"
#include "apps/common/desktop/app_log.hpp"
#include "apps/common/export/export_earlier_copy.hpp"
#include "apps/common/export/export_folder.hpp"
#include "apps/common/export/export_journal.hpp"
#include "apps/common/export/export_named_copies.hpp"
#include "apps/common/export/export_planning.hpp"
#include "apps/common/export/export_target.hpp"
#include "apps/common/export/export_texts.hpp"
#include "apps/common/text/names.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/common/web/telemetry.hpp"
#include "qvproto/try.hpp"

namespace apps {
namespace {

constexpr std::size_t kRehashBytes = 1048576;
constexpr std::size_t kVerifyBytes = 4194304;
// Chunks in a row whose every piece failed before the source counts as unresponsive: a disk
// that stopped answering fails each read at once, and must not leave files of zeros behind.
constexpr int kDeadChunksToPause = 3;
// A read elsewhere on the source, at data not read yet (what was read may come from the guest's
// cache), tells a bad area from a disk that stopped answering.
constexpr std::uint64_t kProbeBytes = 4096;
// A piece that failed at once is read again in halves down to the sector, as imaging tools
// split a failed block, so a bad sector costs its own bytes and not its piece's.
constexpr std::uint64_t kSectorBytes = 512;
// Failed reads a chunk may spend on that: a disk that fails every read is not asked sector by
// sector before it counts as not answering; what stays unread is listed as such.
constexpr int kSplitFailuresPerChunk = 128;

enum class Outcome { None, Failure, Stop, Unresponsive, DiskFull };

struct FileOutcome {
    Outcome kind = Outcome::None;
    std::string message;
};

std::string os_text(int error) {
    return std::generic_category().message(error);
}

FileOutcome write_error(const std::filesystem::path& path, int error) {
    if (is_disk_full_error(error)) return {Outcome::DiskFull, {}};
    return {Outcome::Failure, fmt::format("{}: {}", path.string(), os_text(error))};
}

void add_bad_range(std::vector<ByteRange>& ranges, std::uint64_t offset, std::uint64_t length) {
    if (!ranges.empty() && ranges.back().offset + ranges.back().length == offset) {
        ranges.back().length += length;
        return;
    }
    ranges.push_back({offset, length});
}

// Bytes that read after all leave the unreadable ranges.
void remove_bad_range(std::vector<ByteRange>& ranges, std::uint64_t offset, std::uint64_t length) {
    const std::uint64_t cut_end = offset + length;
    std::vector<ByteRange> kept;
    for (const ByteRange& range : ranges) {
        const std::uint64_t end = range.offset + range.length;
        if (end <= offset || range.offset >= cut_end) {
            kept.push_back(range);
            continue;
        }
        if (range.offset < offset) kept.push_back({range.offset, offset - range.offset});
        if (end > cut_end) kept.push_back({cut_end, end - cut_end});
    }
    ranges = std::move(kept);
}

// The local file of the record being copied, and the digest of its first `hashed` bytes, which
// this run wrote or checked.
struct FileCopy {
    int fd = -1;
    std::optional<Sha256State> state;
    std::uint64_t hashed = 0;
    // Nothing was written yet: the record still says what the unfinished copy holds.
    bool as_journaled = false;
    // Bytes an earlier run wrote that this one builds on.
    std::uint64_t kept = 0;
};

// The bytes of one chunk and its unreadable ranges; the ranges join the record only once
// the chunk is written, so a stop or pause halfway leaves nothing for a resume to repeat.
struct Chunk {
    std::string bytes;
    std::vector<ByteRange> bad_ranges;
};

// What splitting the failed pieces of one chunk may still spend.
struct SplitBudget {
    int failures_left = kSplitFailuresPerChunk;
    // A part that timed out: the area is slow, not bad, and is not asked sector by sector.
    bool stopped = false;
};

struct Copier {
    ExportRun& run;
    ExportProgressSink& sink;
    int dead_chunks = 0;
    // Where the current file's run of unanswered reads began; a pause gives those chunks back.
    std::optional<std::uint64_t> dead_start;
    // Files finished while that run went on, and where it began in each: if it ends in a pause
    // their zeros were never read, and they go back to partial copies.
    std::vector<std::pair<std::size_t, std::uint64_t>> unanswered_files;
    // The record being copied, by its place in the run.
    std::size_t current = 0;
    // Where a read outside the failing run went unanswered: the wait after a pause asks there
    // whether the source answers again, not at the failing spot.
    std::optional<std::pair<std::string, std::uint64_t>> silent_elsewhere;

    bool cancelled() const { return run.cancel_flag->load(); }

    std::expected<std::string, ReadError> read(const ExportRecord& r, std::uint64_t offset,
                                               std::uint64_t length,
                                               std::uint32_t timeout_ms = kExportReadTimeoutMs) {
        auto got = run.export_source->read_range(r.source_path, offset, length, timeout_ms);
        // More than was asked for belongs to nothing we asked about.
        if (got && got->size() > length) got->resize(length);
        return got;
    }

    // A failed chunk read again in pieces; unreadable pieces become zeros and bad ranges. After
    // a chunk that timed out, two first pieces that do not answer soon either mean the source
    // stopped answering: the copy pauses then rather than wait out every piece of every chunk.
    std::expected<Chunk, FileOutcome> reread_chunk(ExportRecord& r, std::uint64_t want,
                                                   bool chunk_timed_out) {
        Chunk chunk;
        std::uint64_t position = 0;
        int timeouts = 0;
        bool any_read = false;
        // The first failed piece after the last one that read: where the disk may have stopped.
        std::optional<std::uint64_t> failing_from;
        // Pieces that failed at once, to be read again in smaller parts.
        std::vector<ByteRange> failed_pieces;
        while (position < want) {
            if (cancelled()) return std::unexpected(FileOutcome{Outcome::Stop, {}});
            std::uint64_t n = std::min<std::uint64_t>(want - position, kExportPieceBytes);
            std::uint64_t offset = r.bytes_copied + position;
            const bool stall_check = chunk_timed_out && !any_read;
            auto piece = read(r, offset, n,
                              stall_check ? kExportStallCheckTimeoutMs : kExportReadTimeoutMs);
            if (piece) {
                any_read = true;
                failing_from.reset();
                chunk.bytes += *piece;
                if (piece->size() < n) break;
                timeouts = 0;
                position += n;
                continue;
            }
            std::int32_t code = piece.error().code;
            if (code == kReadIoError || code == kReadTimedOut) {
                if (!failing_from) failing_from = offset;
                chunk.bytes.append(n, '\0');
                add_bad_range(chunk.bad_ranges, offset, n);
                if (code == kReadIoError) failed_pieces.push_back({offset, n});
                if (code == kReadTimedOut) ++timeouts;
                if (stall_check && timeouts >= 2) {
                    if (!KV_TRY(answers_elsewhere(r, r.bytes_copied + want)))
                        return unresponsive(r);
                    // The source answers elsewhere: a stall that just ended answers here too,
                    // and the chunk is read again; an area that still keeps its reads is bad.
                    auto again = read(r, r.bytes_copied, std::min<std::uint64_t>(want, kProbeBytes),
                                      kExportStallCheckTimeoutMs);
                    if (again) return reread_chunk(r, want, false);
                    if (is_unresponsive_code(again.error().code)) return unresponsive(r);
                    std::uint64_t rest = want - position - n;
                    chunk.bytes.append(rest, '\0');
                    add_bad_range(chunk.bad_ranges, offset + n, rest);
                    break;
                }
                if (timeouts >= 2 && want - position >= kExportPieceBytes + 1) {
                    std::uint64_t rest = want - position - n;
                    chunk.bytes.append(rest, '\0');
                    add_bad_range(chunk.bad_ranges, offset + n, rest);
                    break;
                }
                position += n;
                continue;
            }
            if (is_unresponsive_code(code)) return unresponsive(r);
            return std::unexpected(FileOutcome{Outcome::Failure, piece.error().message});
        }
        SplitBudget budget;
        for (const ByteRange& failed : failed_pieces) {
            auto split = split_failed(r, failed.offset, failed.length, chunk, budget, any_read);
            if (!split) return std::unexpected(split.error());
        }
        bool dead = !any_read;
        dead_chunks = dead ? dead_chunks + 1 : 0;
        if (dead && !dead_start) dead_start = r.bytes_copied;
        if (!dead) {
            // A chunk that read and then failed to its end may be where the disk stopped.
            if (failing_from) {
                dead_start = *failing_from;
            } else {
                dead_start.reset();
            }
            unanswered_files.clear();
        }
        if (dead_chunks >= kDeadChunksToPause) {
            if (KV_TRY(answers_elsewhere(r, r.bytes_copied + want))) {
                // A bad area, not a silent disk: its chunks stay zeros in their ranges.
                log_line("export: {} has a bad area from {}; the source answers elsewhere",
                         r.relative_path, *dead_start);
                dead_chunks = 0;
                dead_start.reset();
                unanswered_files.clear();
                return chunk;
            }
            // The source stopped answering: those areas are to be read again, not lost.
            forget_dead_chunks(r);
            return std::unexpected(FileOutcome{Outcome::Unresponsive, {}});
        }
        return chunk;
    }

    // Reads [offset, offset + length) of r, which failed as a whole, again in two halves, and
    // each half that fails in halves again down to the sector; what reads takes its zeros'
    // place in the chunk and leaves its unreadable ranges.
    std::expected<void, FileOutcome> split_failed(ExportRecord& r, std::uint64_t offset,
                                                  std::uint64_t length, Chunk& chunk,
                                                  SplitBudget& budget, bool& any_read) {
        if (length <= kSectorBytes || budget.stopped) return {};
        const std::uint64_t half = (length / 2 + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
        const std::pair<std::uint64_t, std::uint64_t> parts[] = {{offset, half},
                                                                 {offset + half, length - half}};
        for (const auto& [part, n] : parts) {
            if (cancelled()) return std::unexpected(FileOutcome{Outcome::Stop, {}});
            if (budget.stopped) return {};
            // The piece failed at once: a part that keeps its read longer is a slow area.
            auto got = read(r, part, n, kExportStallCheckTimeoutMs);
            if (got) {
                any_read = true;
                const std::uint64_t came = std::min<std::uint64_t>(got->size(), n);
                chunk.bytes.replace(part - r.bytes_copied, came, got->data(), came);
                remove_bad_range(chunk.bad_ranges, part, came);
                continue;
            }
            const std::int32_t code = got.error().code;
            if (code == kReadIoError) {
                if (--budget.failures_left <= 0) budget.stopped = true;
                auto halves = split_failed(r, part, n, chunk, budget, any_read);
                KV_TRY(halves);
                continue;
            }
            if (code == kReadTimedOut) {
                budget.stopped = true;
                return {};
            }
            if (is_unresponsive_code(code)) return unresponsive(r);
            return std::unexpected(FileOutcome{Outcome::Failure, got.error().message});
        }
        return {};
    }

    // Unread places outside a failing run that ends at `run_end` of r: the next file, the
    // current file's last block, the last file still to copy (farthest on a card that was
    // filled in order).
    std::vector<std::pair<const ExportRecord*, std::uint64_t>> places_elsewhere(
        const ExportRecord& r, std::uint64_t run_end) const {
        std::vector<std::pair<const ExportRecord*, std::uint64_t>> places;
        const ExportRecord* next = nullptr;
        const ExportRecord* last = nullptr;
        for (std::size_t i = current + 1; i < run.this_run.size(); ++i) {
            const ExportRecord& other = run.this_run[i];
            if (other.status != ExportStatus::Pending || other.size <= other.bytes_copied ||
                other.source_path == r.source_path)
                continue;
            if (!next) next = &other;
            last = &other;
        }
        if (next) places.emplace_back(next, next->bytes_copied);
        if (r.size > run_end)
            places.emplace_back(&r, std::max(run_end, (r.size - 1) / kProbeBytes * kProbeBytes));
        if (last && last != next) places.emplace_back(last, last->bytes_copied);
        return places;
    }

    // Whether the source answers a read outside the failing run of r: a stop or a source that
    // cannot be asked ends the copy as usual.
    std::expected<bool, FileOutcome> answers_elsewhere(ExportRecord& r, std::uint64_t run_end) {
        silent_elsewhere.reset();
        if (cancelled()) return std::unexpected(FileOutcome{Outcome::Stop, {}});
        // First where no selection puts the place asked: a run that reaches the selection's end
        // leaves no chosen place after it to ask.
        auto disk = run.export_source->disk_answers(kExportStallCheckTimeoutMs);
        if (disk && *disk) return true;
        if (!disk && is_unresponsive_code(disk.error().code)) return unresponsive(r);
        int timeouts = 0;
        for (const auto& [record, offset] : places_elsewhere(r, run_end)) {
            if (cancelled()) return std::unexpected(FileOutcome{Outcome::Stop, {}});
            auto got = read(*record, offset, kProbeBytes, kExportStallCheckTimeoutMs);
            if (got) return true;
            if (is_unresponsive_code(got.error().code)) return unresponsive(r);
            if (!silent_elsewhere) silent_elsewhere = {record->source_path, offset};
            if (got.error().code == kReadTimedOut && ++timeouts >= 2) break;
        }
        return false;
    }

    void forget_dead_chunks(ExportRecord& r) { forget_from(r, *dead_start); }

    static void forget_from(ExportRecord& r, std::uint64_t from) {
        std::erase_if(r.bad_ranges, [&](const ByteRange& range) { return range.offset >= from; });
        if (!r.bad_ranges.empty() && r.bad_ranges.back().offset + r.bad_ranges.back().length > from)
            r.bad_ranges.back().length = from - r.bad_ranges.back().offset;
        r.bytes_copied = from;
    }

    // The source cannot answer now: unanswered chunks of this file are to be read again.
    std::unexpected<FileOutcome> unresponsive(ExportRecord& r) {
        if (dead_start) forget_dead_chunks(r);
        return std::unexpected(FileOutcome{Outcome::Unresponsive, {}});
    }

    // A file finished while the disk had stopped answering: it goes back under its partial name,
    // with what read before `from` kept for the resume, so no file of unread zeros keeps a
    // final name.
    void reopen_unanswered_copy(ExportRecord& r, std::uint64_t from) {
        const std::string partial = partial_copy_path(r.local_path);
        if (auto moved = rename_in_target(run.target_folder / r.local_path,
                                          run.target_folder / partial, false);
            !moved) {
            log_line("export: {} keeps its name after the pause: {}", r.relative_path,
                     os_text(moved.error()));
            return;
        }
        auto& progress = run.progress_state;
        progress.bad_regions -= std::min<std::uint64_t>(progress.bad_regions, r.bad_ranges.size());
        progress.bytes_done -= std::min<std::uint64_t>(progress.bytes_done, r.size - from);
        if (progress.files_done > 0) --progress.files_done;
        forget_from(r, from);
        r.status = ExportStatus::Pending;
        r.sha256.reset();
        r.message.reset();
        auto opened = open_target_file(run.target_folder, partial, TargetOpen::Existing);
        if (!opened) {
            r.bytes_copied = 0;
            r.bad_ranges.clear();
            return;
        }
        FileCopy file{opened->get(), std::nullopt, from};
        keep_partial_copy(r, file);
    }

    std::expected<Chunk, FileOutcome> read_chunk(ExportRecord& r, std::uint64_t want) {
        auto got = read(r, r.bytes_copied, want);
        if (got) {
            dead_chunks = 0;
            dead_start.reset();
            unanswered_files.clear();
            return Chunk{std::move(*got), {}};
        }
        std::int32_t code = got.error().code;
        if (code == kReadIoError || code == kReadTimedOut)
            return reread_chunk(r, want, code == kReadTimedOut);
        if (is_unresponsive_code(code)) return unresponsive(r);
        return std::unexpected(FileOutcome{Outcome::Failure, got.error().message});
    }

    std::optional<std::string> destination_digest(int fd) {
        Sha256State state;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::nullopt;
        auto read = read_target_prefix(fd, static_cast<std::uint64_t>(st.st_size), kVerifyBytes,
                                       [&](auto bytes) { state.update(bytes); });
        if (!read) return std::nullopt;
        return lower_hex(sha256_finish(std::move(state)));
    }

    // The digest of the file at local_path when it is the file open as fd.
    std::optional<std::string> digest_opened_anew(const std::string& local_path, int fd) {
        auto again = open_target_file(run.target_folder, local_path, TargetOpen::Existing);
        struct stat open_one {}, named_one {};
        if (!again || ::fstat(fd, &open_one) != 0 || ::fstat(again->get(), &named_one) != 0 ||
            open_one.st_dev != named_one.st_dev || open_one.st_ino != named_one.st_ino)
            return std::nullopt;
        return destination_digest(again->get());
    }

    // Copies one pending record; the record keeps what was reached whatever happens.
    FileOutcome copy_file(ExportRecord& r) {
        const std::filesystem::path final_name = run.target_folder / r.local_path;
        const std::string partial = partial_copy_path(r.local_path);
        std::filesystem::path local = run.target_folder / partial;
        std::error_code ec;
        dead_start.reset();
        // Copies that earlier runs finished were taken up when the journal was; here only an
        // unfinished copy can be at the name.
        CopyJudgement judged = judge_copy_at_name(run.target_folder, r, nullptr, {},
                                                  [this](std::uint64_t) { return !cancelled(); });
        if (judged.kind == CopyAtName::Unchecked) return {Outcome::Stop, {}};
        // An earlier version kept unfinished copies under their own names.
        if (judged.kind == CopyAtName::Unfinished &&
            !std::filesystem::exists(std::filesystem::symlink_status(local, ec)))
            (void)rename_in_target(final_name, local, false);
        auto opened = open_partial_copy(r, partial);
        if (!opened) return write_error(opened.error().path, opened.error().error);
        FileCopy file{opened->get(), Sha256State(), 0, true};
        FileOutcome outcome = copy_into(r, file);
        // Some targets (FAT through fusefat) lose what is written past the end of a file opened
        // again: a resumed copy that does not verify is written anew, once, from its first byte.
        if (outcome.kind == Outcome::None && r.status == ExportStatus::VerifyMismatch && file.kept > 0) {
            log_line("export: {} did not verify after the resume: copied anew", r.relative_path);
            forget_resumed_copy(r, file);
            opened->reset();
            opened = open_partial_copy(r, partial);
            if (!opened) return write_error(opened.error().path, opened.error().error);
            file = FileCopy{opened->get(), Sha256State(), 0, true};
            outcome = copy_into(r, file);
        }
        // A copy that does not match what was read keeps the name that says it is not whole.
        if (outcome.kind == Outcome::None && r.status != ExportStatus::VerifyMismatch) {
            // The copy's record and digest are on the disk before the copy takes its name, so a
            // run cut off before its next journal write can prove the file at the name is it.
            std::optional<std::pair<std::filesystem::path, int>> failed;
            if (auto written = write_down_named_copy(run.target_folder, r, *run.named_copies_log); !written)
                failed = std::pair{named_copies_path(run.target_folder), written.error()};
            else if (auto renamed = rename_in_target(local, final_name, r.replaces_earlier_copy);
                     !renamed)
                failed = std::pair{final_name, renamed.error()};
            if (failed) {
                outcome = write_error(failed->first, failed->second);
                run.progress_state.bad_regions -= r.bad_ranges.size();
                r.status = ExportStatus::Pending;
                r.message.reset();
            }
        }
        if (outcome.kind != Outcome::None) keep_partial_copy(r, file);
        return outcome;
    }

    // A finished copy that built on an earlier run's bytes goes back to nothing: counted, digest
    // and what it kept, so that the copy starts over in a new file.
    void forget_resumed_copy(ExportRecord& r, const FileCopy& file) {
        auto& progress = run.progress_state;
        progress.bad_regions -= std::min<std::uint64_t>(progress.bad_regions, r.bad_ranges.size());
        progress.bytes_done -= std::min<std::uint64_t>(progress.bytes_done, r.bytes_copied - file.kept);
        r.status = ExportStatus::Pending;
        r.message.reset();
        r.sha256.reset();
        r.partial_sha256.reset();
        r.bytes_copied = 0;
        r.bad_ranges.clear();
    }

    // The unfinished copy that the journal vouches for is opened again. Anything else at its
    // name is taken away first, a second link of a finished copy above all, which is never
    // written through; the file is then created anew, so no other writer shares it.
    std::expected<qvwin::Fd, TargetError> open_partial_copy(const ExportRecord& r,
                                                            const std::string& partial) {
        const std::filesystem::path path = run.target_folder / partial;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && st.st_nlink == 1 && r.bytes_copied > 0 && r.partial_sha256)
                return open_target_file(run.target_folder, partial, TargetOpen::Existing);
            if (!S_ISDIR(st.st_mode)) ::unlink(path.c_str());
        }
        return open_target_file(run.target_folder, partial, TargetOpen::CreateNew);
    }

    // What an interrupted copy keeps is journaled only once it is on the disk, and with the
    // digest that the next run checks before it builds on those bytes.
    static void keep_partial_copy(ExportRecord& r, FileCopy& file) {
        if (file.as_journaled) return;
        r.partial_sha256.reset();
        if (r.bytes_copied > 0 && r.bytes_copied <= file.hashed && ::fdatasync(file.fd) == 0) {
            if (file.state && file.hashed == r.bytes_copied) {
                r.partial_sha256 = partial_digest(sha256_copy(*file.state), r.bad_ranges);
                return;
            }
            Sha256State state;
            auto read = read_target_prefix(file.fd, r.bytes_copied, kRehashBytes,
                                           [&](auto bytes) { state.update(bytes); });
            if (read && *read == r.bytes_copied) {
                r.partial_sha256 = partial_digest(std::move(state), r.bad_ranges);
                return;
            }
        }
        r.bytes_copied = 0;
        r.bad_ranges.clear();
    }

    FileOutcome copy_into(ExportRecord& r, FileCopy& file) {
        std::filesystem::path local = run.target_folder / partial_copy_path(r.local_path);
        int fd = file.fd;
        Sha256State& state = *file.state;
        dead_start.reset();
        struct stat st {};
        if (::fstat(fd, &st) != 0) return {Outcome::Failure, os_text(errno)};
        auto existing = static_cast<std::uint64_t>(st.st_size);
        if (r.bytes_copied > 0 && r.bytes_copied <= existing) {
            auto read = read_target_prefix(
                fd, r.bytes_copied, kRehashBytes, [&](auto bytes) { state.update(bytes); },
                [this] { return !cancelled(); });
            if (!read && read.error() == ECANCELED) return {Outcome::Stop, {}};
            if (!read) return {Outcome::Failure, os_text(read.error())};
            // Bytes that are not what the last run left are copied again.
            if (*read != r.bytes_copied ||
                r.partial_sha256 != partial_digest(sha256_copy(state), r.bad_ranges)) {
                state = Sha256State();
                r.bytes_copied = 0;
            }
        } else {
            r.bytes_copied = 0;
        }
        if (r.bytes_copied == 0) r.bad_ranges.clear();
        file.hashed = r.bytes_copied;
        file.kept = r.bytes_copied;
        file.as_journaled = false;
        r.partial_sha256.reset();
        // Only a longer file is cut: some targets (FAT through FUSE) refuse a truncate that
        // keeps or grows the size.
        if (existing != r.bytes_copied && ::ftruncate(fd, static_cast<off_t>(r.bytes_copied)) != 0)
            return {Outcome::Failure, os_text(errno)};
        while (r.bytes_copied < r.size) {
            if (cancelled()) return {Outcome::Stop, {}};
            std::uint64_t want = std::min<std::uint64_t>(r.size - r.bytes_copied, kExportChunkBytes);
            auto chunk = read_chunk(r, want);
            if (!chunk) return chunk.error();
            const std::string& bytes = chunk->bytes;
            std::size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                     static_cast<off_t>(r.bytes_copied + done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return write_error(local, n < 0 ? errno : ENOSPC);
                done += static_cast<std::size_t>(n);
            }
            state.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size()));
            for (const ByteRange& range : chunk->bad_ranges)
                add_bad_range(r.bad_ranges, range.offset, range.length);
            r.bytes_copied += bytes.size();
            file.hashed = r.bytes_copied;
            run.progress_state.bytes_done += bytes.size();
            report_progress_throttled(run, sink);
            if (bytes.size() < want) break;
        }
        // The copy must be on the disk before it is verified and recorded as done.
        if (::fsync(fd) != 0) {
            // What the disk holds is unknown now: the next run copies the file afresh rather
            // than trust and re-hash bytes that may never have reached it.
            int error = errno;
            r.bytes_copied = 0;
            r.bad_ranges.clear();
            return write_error(local, error);
        }
        std::string digest = lower_hex(sha256_finish(std::move(state)));
        file.state.reset();
        r.status = r.bad_ranges.empty() ? ExportStatus::Copied : ExportStatus::CopiedWithBadRegions;
        if (r.bytes_copied < r.size) {
            r.status = ExportStatus::Incomplete;
            r.message = fmt::format("incomplete: read {} of {} bytes", r.bytes_copied, r.size);
        }
        run.progress_state.bad_regions += r.bad_ranges.size();
        if (run.verification != ExportVerification::None) {
            if (cancelled()) {
                r.status = ExportStatus::Pending;
                r.message.reset();
                run.progress_state.bad_regions -= r.bad_ranges.size();
                return {Outcome::Stop, {}};
            }
            std::optional<std::string> on_disk = destination_digest(fd);
            // Some FUSE targets (FAT through fusefat) read a file back wrongly through the
            // descriptor that wrote it: the same file opened anew has the last word.
            if (on_disk != digest) on_disk = digest_opened_anew(partial_copy_path(r.local_path), fd);
            if (on_disk == digest) {
                if (run.verification == ExportVerification::Source && r.bad_ranges.empty()) {
                    auto source = run.export_source->hash_file(r.source_path, kExportReadTimeoutMs);
                    if (source && !source->empty() && *source != digest) {
                        r.status = ExportStatus::VerifyMismatch;
                        r.message = fmt::format("source digest {} != received {}", *source, digest);
                    }
                }
            } else {
                r.status = ExportStatus::VerifyMismatch;
                r.message = fmt::format("destination digest {} != received {}",
                                        text_or_unreadable(on_disk), digest);
            }
        }
        r.sha256 = digest;
        if (r.mtime && *r.mtime >= 0) {
            timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*r.mtime), 0}};
            ::futimens(fd, times);
        }
        return {};
    }

    // The zero-filled ranges of a copy an earlier run finished, read again: the disk may give
    // them now. What reads takes the zeros' place; what still fails stays listed.
    FileOutcome reread_bad_ranges(ExportRecord& r) {
        const std::filesystem::path local = run.target_folder / r.local_path;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(local, ec)) ||
            std::filesystem::file_size(local, ec) != r.size)
            return {};
        auto opened = open_target_file(run.target_folder, r.local_path, TargetOpen::Existing);
        if (!opened) return write_error(opened.error().path, opened.error().error);
        const int fd = opened->get();
        std::vector<ByteRange> still_bad;
        FileOutcome outcome;
        bool changed = false;
        for (const ByteRange& range : r.bad_ranges) {
            std::uint64_t position = range.offset;
            const std::uint64_t end = range.offset + range.length;
            int timeouts = 0;
            while (position < end && outcome.kind == Outcome::None) {
                if (cancelled()) {
                    outcome = {Outcome::Stop, {}};
                    break;
                }
                const std::uint64_t n = std::min<std::uint64_t>(end - position, kExportPieceBytes);
                auto piece = read(r, position, n);
                if (piece && piece->size() == n) {
                    if (::pwrite(fd, piece->data(), n, static_cast<off_t>(position)) !=
                        static_cast<ssize_t>(n)) {
                        outcome = write_error(local, errno != 0 ? errno : ENOSPC);
                        break;
                    }
                    changed = true;
                    timeouts = 0;
                    position += n;
                    continue;
                }
                if (!piece && is_unresponsive_code(piece.error().code)) {
                    outcome = {Outcome::Unresponsive, {}};
                    break;
                }
                if (!piece && piece.error().code == kReadTimedOut && ++timeouts >= 2) break;
                add_bad_range(still_bad, position, n);
                position += n;
            }
            // What was not reached keeps its zeros and its place in the list.
            if (position < end) add_bad_range(still_bad, position, end - position);
        }
        if (!changed) return outcome;
        if (::fsync(fd) != 0) return write_error(local, errno);
        // What the target holds is read through a descriptor of its own, as for every copy.
        std::optional<std::string> digest = digest_opened_anew(r.local_path, fd);
        if (!digest)
            return {Outcome::Failure,
                    fmt::format("{}: unreadable after rereading", local.string())};
        r.bad_ranges = std::move(still_bad);
        r.sha256 = std::move(digest);
        r.status = r.bad_ranges.empty() ? ExportStatus::Copied : ExportStatus::CopiedWithBadRegions;
        if (r.mtime && *r.mtime >= 0) {
            timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*r.mtime), 0}};
            ::futimens(fd, times);
        }
        return outcome;
    }

    // The copy loop; the pause text when it paused.
    std::optional<LocalText> copy_all() {
        std::size_t count = run.this_run.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (run.this_run[i].status == ExportStatus::CopiedWithBadRegions) {
                // Only records an earlier run finished are met here with this status.
                if (cancelled()) break;
                ExportRecord r = run.this_run[i];
                run.progress_state.current_item = r.relative_path;
                FileOutcome outcome = reread_bad_ranges(r);
                if (outcome.kind == Outcome::Unresponsive && cancelled())
                    outcome.kind = Outcome::Stop;
                if (outcome.kind == Outcome::Failure) log_line("export: {}", outcome.message);
                if (outcome.kind == Outcome::Unresponsive)
                    sink.report_source_pause({r.source_path, r.bad_ranges.empty() ? 0 : r.bad_ranges.front().offset,
                                              files_waiting()});
                run.this_run[i] = std::move(r);
                if (auto pause = pause_text(outcome)) return pause;
                continue;
            }
            if (run.this_run[i].status != ExportStatus::Pending) continue;
            if (cancelled()) break;
            ExportRecord r = run.this_run[i];
            r.message.reset();
            r.reason = FailureReason::None;
            run.progress_state.current_item = r.relative_path;
            current = i;
            silent_elsewhere.reset();
            FileOutcome outcome = copy_file(r);
            // A read cut off by a stop or by the window closing is a stop, not a failing source.
            if (outcome.kind == Outcome::Unresponsive && cancelled()) outcome.kind = Outcome::Stop;
            if (outcome.kind == Outcome::Failure) {
                r.status = ExportStatus::Failed;
                r.message = outcome.message;
                ++run.progress_state.failed_files;
            } else if (outcome.kind == Outcome::Unresponsive) {
                r.status = ExportStatus::Failed;
                r.reason = FailureReason::SourceUnresponsive;
                r.message = "device unresponsive";
            } else if (outcome.kind == Outcome::None && dead_start &&
                       r.status == ExportStatus::CopiedWithBadRegions) {
                unanswered_files.emplace_back(i, *dead_start);
            }
            run.this_run[i] = std::move(r);
            if (outcome.kind == Outcome::Unresponsive) {
                for (const auto& [index, from] : unanswered_files)
                    reopen_unanswered_copy(run.this_run[index], from);
                unanswered_files.clear();
                const ExportRecord& stopped = run.this_run[i];
                const auto [path, offset] = silent_elsewhere.value_or(
                    std::pair{stopped.source_path, stopped.bytes_copied});
                sink.report_source_pause({path, offset, files_waiting()});
            }
            if (std::chrono::steady_clock::now() - run.last_journal_write >= std::chrono::seconds(2))
                (void)write_export_journal(run);
            if (auto pause = pause_text(outcome)) return pause;
            ++run.progress_state.files_done;
            sink.report_progress(run.progress_state);
        }
        return std::nullopt;
    }

    // Files this run has not read whole and will copy on: none of them has a final name.
    std::uint64_t files_waiting() const {
        return static_cast<std::uint64_t>(
            std::ranges::count_if(run.this_run, [](const ExportRecord& r) {
                return r.status == ExportStatus::Pending ||
                       (r.status == ExportStatus::Failed &&
                        r.reason == FailureReason::SourceUnresponsive);
            }));
    }

    std::optional<LocalText> pause_text(const FileOutcome& outcome) const {
        if (outcome.kind == Outcome::Unresponsive)
            return local_text(
                "源磁盘不再响应，导出已暂停，还有 {0} 个文件没有读完，都留作未完成的副本。重新连接后选择同一位置即可续传。",
                files_waiting());
        if (outcome.kind == Outcome::DiskFull)
            return local_text(
                "{0} 所在的磁盘已满，导出已暂停。腾出空间后选择同一位置即可续传。",
                run.target_folder.string());
        return std::nullopt;
    }
};

ExportSummary count_records(const ExportRun& run) {
    ExportSummary s;
    for (const ExportRecord& r : run.this_run) {
        switch (r.status) {
            case ExportStatus::Copied: ++s.copied_count; break;
            case ExportStatus::CopiedWithBadRegions: ++s.copied_with_bad_regions_count; break;
            case ExportStatus::Incomplete: ++s.incomplete_count; break;
            case ExportStatus::Failed: ++s.failed_count; break;
            case ExportStatus::VerifyMismatch: ++s.mismatched_count; break;
            default: break;
        }
        if (r.status == ExportStatus::Copied || r.status == ExportStatus::CopiedWithBadRegions ||
            r.status == ExportStatus::Incomplete)
            s.bytes_copied += r.bytes_copied;
    }
    s.unreadable_bytes = sum_range_lengths(run.this_run);
    s.unread_folder_count = run.unread_folders;
    return s;
}

bool nothing_left(const ExportRun& run, const ExportSummary& s) {
    if (s.copied_with_bad_regions_count != 0 || s.incomplete_count != 0 || s.failed_count != 0 ||
        s.mismatched_count != 0)
        return false;
    // A skipped entry is named only in the report, so the report stays.
    for (const ExportRecord& r : run.this_run) {
        if (r.status == ExportStatus::SkippedUnsupported) return false;
    }
    for (const ExportRecord& r : run.other_runs) {
        if (r.status == ExportStatus::Pending) return false;
    }
    return true;
}

void clean_up(const ExportRun& run, ExportSummary& s, ExportFolderLock& lock) {
    if (!remove_file_at(export_journal_path(run.target_folder))) return;
    if (remove_file_at(s.report_path)) s.report_path.clear();
    lock.remove_name();
    ::rmdir(export_folder_path(run.target_folder).c_str());
}

}  // namespace

std::expected<ExportSummary, LocalText> copy_and_finish_export(ExportRun& run,
                                                                 ExportProgressSink& sink,
                                                                 ExportFolderLock& lock) {
    Copier copier{run, sink, 0, std::nullopt, {}, 0, std::nullopt};
    std::optional<LocalText> pause = copier.copy_all();
    // After a pause its text is what the user must see; a later failure goes to the log.
    if (auto written = write_export_journal(run); !written) {
        if (!pause) return std::unexpected(written.error());
        append_log("export: the journal could not be written after the pause");
    }
    ExportSummary summary = count_records(run);
    summary.completed = !run.cancel_flag->load() && !pause;
    auto report = write_export_report(run, summary);
    if (!report) {
        if (!pause) return std::unexpected(local_text("不能写入导出报告：{0}", report.error()));
        log_line("export: the report could not be written: {}", report.error());
    } else {
        summary.report_path = *report;
    }
    if (run.clean_up_when_clean && summary.completed && nothing_left(run, summary))
        clean_up(run, summary, lock);
    append_log(fmt::format("export end: copied {} bad {} failed {} mismatched {} completed {}",
                           summary.copied_count, summary.copied_with_bad_regions_count,
                           summary.failed_count, summary.mismatched_count,
                           summary.completed ? "true" : "false"));
    record_event("export_end", {{"files", std::to_string(summary.copied_count)},
                                {"bytes", std::to_string(summary.bytes_copied)},
                                {"failed", std::to_string(summary.failed_count +
                                                          summary.mismatched_count)},
                                {"free", "0"}});
    if (pause) return std::unexpected(*pause);
    return summary;
}

}  // namespace apps
