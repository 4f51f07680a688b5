#include "apps/common/export/export_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>

#include "apps/common/base/whole_files.hpp"
#include "apps/common/desktop/app_log.hpp"
#include "apps/common/export/export_earlier_copy.hpp"
#include "apps/common/export/export_folder.hpp"
#include "apps/common/export/export_journal_checks.hpp"
#include "apps/common/export/export_named_copies.hpp"
#include "apps/common/export/export_planning.hpp"
#include "apps/common/export/export_texts.hpp"
#include "apps/common/text/translation.hpp"
#include "qvproto/json_value.hpp"

namespace apps {
namespace {

using qvproto::JsonValue;

std::string journal_os_text(int error) {
    return std::generic_category().message(error);
}

// The temporary file reaches the disk before it replaces the journal, so a crash leaves
// either the old journal or the new one whole.
std::expected<void, int> write_synced(const std::filesystem::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(errno);
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    ::close(fd);
    if (error != 0) return std::unexpected(error);
    return {};
}

bool root_claims(std::string_view root, std::string_view source_path) {
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || root == source_path) return true;
    return source_path.size() > root.size() && source_path.starts_with(root) &&
           source_path[root.size()] == '/';
}

bool journal_matches(const ExportRun& run, const JsonValue& journal) {
    const JsonValue* version = qvproto::object_get(journal, "version");
    if (version == nullptr || version->as_number() == nullptr || *version->as_number() != 1)
        return false;
    const JsonValue* base = qvproto::object_get(journal, "sourceBase");
    if (base == nullptr || base->as_string() == nullptr || *base->as_string() != run.source_base)
        return false;
    if (!run.source_id) return true;
    const JsonValue* id = qvproto::object_get(journal, "sourceId");
    return id != nullptr && id->as_string() != nullptr && *id->as_string() == *run.source_id;
}

// A journal is read whole into memory; no honest one comes near this.
constexpr std::uint64_t kJournalMaxBytes = 512ULL * 1048576;

void set_aside(const ExportRun& run, const std::filesystem::path& journal,
               std::string_view reason) {
    std::filesystem::path aside = first_free_stamped_path(journal.parent_path(), "journal", ".json");
    auto renamed = rename_file(journal, aside);
    log_line("export: the journal in {} {}, set aside as {} ({})", run.target_folder, reason, aside,
             renamed ? std::string("None")
                     : fmt::format("Some(Os {{ code: {}, message: \"{}\" }})", renamed.error(),
                                   journal_os_text(renamed.error())));
}

// The copies an earlier run left, checked on the disk before the run builds on them: a finished
// copy must still be there as it was made; one that is not (deleted, changed, or a status the
// journal gained without the bytes) is copied again. A pending record's name must hold nothing,
// or what its bytes prove. Checking reads every copy through, so it shows its progress and
// hears Stop; what Stop leaves unchecked stays as the journal has it, for the next run.
class CopyChecker {
  public:
    CopyChecker(ExportRun& run, ExportProgressSink& sink,
                std::map<std::string, ExportRecord, std::less<>> named)
        : run_(run), sink_(sink), named_(std::move(named)) {}

    void plan(const ExportRecord& r) {
        if (r.local_path.empty() || r.status == ExportStatus::SkippedUnsupported) return;
        if (r.status != ExportStatus::Pending) {
            run_.progress_state.bytes_to_check += r.bytes_copied;
            return;
        }
        struct stat st {};
        if (auto at = local_path_in_target(run_.target_folder, r.local_path);
            at && ::lstat(at->c_str(), &st) == 0 && S_ISREG(st.st_mode))
            run_.progress_state.bytes_to_check += static_cast<std::uint64_t>(st.st_size);
    }

    void start() {
        if (run_.progress_state.bytes_to_check == 0) return;
        run_.progress_state.is_checking = true;
        sink_.report_progress(run_.progress_state);
    }

    void check(ExportRecord& r) {
        if (stopped_ || r.local_path.empty() || r.status == ExportStatus::SkippedUnsupported)
            return;
        run_.progress_state.current_item = r.relative_path;
        const CheckHeard heard = [this](std::uint64_t bytes) {
            run_.progress_state.bytes_checked += bytes;
            report_progress_throttled(run_, sink_);
            stopped_ = run_.cancel_flag->load();
            return !stopped_;
        };
        if (r.status != ExportStatus::Pending) {
            std::optional<bool> holds = finished_copy_holds(run_.target_folder, r, heard);
            if (holds && !*holds) give_up_name(r);
            return;
        }
        auto named = named_.find(r.source_path);
        const SourceDigest source_digest = [this, &r]() -> std::optional<std::string> {
            auto digest = run_.export_source->hash_file(r.source_path, kExportReadTimeoutMs);
            if (!digest || digest->empty()) return std::nullopt;
            return *digest;
        };
        CopyJudgement judged =
            judge_copy_at_name(run_.target_folder, r,
                               named == named_.end() ? nullptr : &named->second, source_digest,
                               heard);
        switch (judged.kind) {
            case CopyAtName::Verified:
                // Recorded as it is, never copied again from a source that may read worse now.
                r = std::move(judged.proven);
                remove_unfinished_copy(run_.target_folder, r);
                break;
            case CopyAtName::Foreign:
                remove_unfinished_copy(run_.target_folder, r);
                give_up_name(r);
                break;
            default:
                break;
        }
    }

    void finish() {
        run_.named_copies_unchecked = stopped_ && !named_.empty();
        run_.progress_state.is_checking = false;
        run_.progress_state.bytes_checked = 0;
        run_.progress_state.bytes_to_check = 0;
        run_.progress_state.current_item.clear();
    }

  private:
    // What lies at the name now is not the journal's to overwrite: the copy goes beside it.
    static void give_up_name(ExportRecord& r) {
        restart_record(r);
        r.local_path.clear();
    }

    ExportRun& run_;
    ExportProgressSink& sink_;
    std::map<std::string, ExportRecord, std::less<>> named_;
    bool stopped_ = false;
};

}  // namespace

std::filesystem::path export_journal_path(const std::filesystem::path& target) {
    return export_folder_path(target) / "journal.json";
}

std::expected<void, LocalText> write_export_journal(ExportRun& run) {
    run.last_journal_write = std::chrono::steady_clock::now();
    JsonValue journal = JsonValue::object();
    qvproto::put_member(journal, "version", std::int32_t{1});
    qvproto::put_member(journal, "sourceBase", std::string_view(run.source_base));
    qvproto::put_member(journal, "sourceId", std::string_view(run.source_id.value_or("")));
    qvproto::put_member(journal, "roots", json_string_array(run.roots));
    qvproto::put_member(journal, "verification", verification_name(run.verification));
    qvproto::put_member(journal, "startedAt", std::string_view(run.started_at));
    qvproto::put_member(journal, "updatedAt", std::string_view(iso_local_time_now()));
    qvproto::put_member(journal, "records",
                        JsonValue(journal_records_json(run.this_run, run.other_runs)));
    std::filesystem::path path = export_journal_path(run.target_folder);
    std::filesystem::path temporary = path;
    temporary.replace_extension("json.tmp");
    auto written = write_synced(temporary, qvproto::write_json(journal));
    if (written) written = rename_file(temporary, path);
    if (!written) return std::unexpected(local_text("不能写入导出记录：{0}", journal_os_text(written.error())));
    // The journal holds every copy that took its name so far.
    if (!run.named_copies_unchecked) forget_named_copies(run.target_folder, *run.named_copies_log);
    return {};
}

void take_over_export_journal(ExportRun& run, ExportProgressSink& sink) {
    std::filesystem::path path = export_journal_path(run.target_folder);
    auto text = read_regular_file_at(path, kJournalMaxBytes);
    if (!text) {
        // A pipe would hang the read and a link to a device never end it: such a journal is
        // not read, and put out of the way of the run's own.
        if (text.error() == ELOOP || text.error() == EINVAL)
            set_aside(run, path, "is not a regular file");
        else if (text.error() == EFBIG)
            set_aside(run, path, fmt::format("is larger than {} bytes", kJournalMaxBytes));
        return;
    }
    auto journal = qvproto::parse_json(*text);
    if (!journal) return;
    if (!journal_matches(run, *journal)) {
        set_aside(run, path, "is of another source");
        return;
    }
    const JsonValue* members = qvproto::object_get(*journal, "records");
    std::vector<ExportRecord> records;
    std::optional<std::string> fault;
    if (members != nullptr && members->as_object() != nullptr) {
        for (const auto& [source_path, value] : *members->as_object()) {
            auto record = record_from_json(source_path, value);
            if (!record) continue;
            // Reading drops a local path that would lead out of the target; no export wrote one.
            const JsonValue* local = qvproto::object_get(value, "localPath");
            if (record->local_path.empty() && local != nullptr && local->as_string() != nullptr &&
                !local->as_string()->empty())
                fault = fmt::format("{} has a local path outside the target", source_path);
            records.push_back(std::move(*record));
        }
    }
    if (!fault) fault = impossible_journal_records(records);
    if (fault) {
        set_aside(run, path, fmt::format("cannot be trusted ({})", *fault));
        return;
    }
    if (const JsonValue* started = qvproto::object_get(*journal, "startedAt");
        started != nullptr && started->as_string() != nullptr)
        run.started_at = *started->as_string();
    if (run.merge_journal_roots) {
        if (const JsonValue* roots = qvproto::object_get(*journal, "roots");
            roots != nullptr && roots->as_array() != nullptr) {
            for (const JsonValue& root : *roots->as_array()) {
                const std::string* text_root = root.as_string();
                if (text_root != nullptr && !text_in_list(*text_root, run.roots))
                    run.roots.push_back(*text_root);
            }
        }
    }
    std::vector<ExportRecord> mine;
    for (ExportRecord& record : records) {
        const std::string& source_path = record.source_path;
        bool claimed = !run.roots.empty() &&
                       std::any_of(run.roots.begin(), run.roots.end(), [&](const auto& root) {
                           return root_claims(root, source_path);
                       });
        if (!claimed) {
            run.other_runs.push_back(std::move(record));
            continue;
        }
        // Planning failures (an unlistable folder, an unreadable entry) never got a local
        // name; planning finds them again, and they must not come back as files.
        if (record.status == ExportStatus::Failed && record.local_path.empty()) continue;
        if (record.status == ExportStatus::Failed) record.status = ExportStatus::Pending;
        mine.push_back(std::move(record));
    }
    CopyChecker checker(run, sink, read_named_copies(run.target_folder));
    for (ExportRecord& record : mine) checker.plan(record);
    checker.start();
    for (ExportRecord& record : mine) {
        checker.check(record);
        const std::string& source_path = record.source_path;
        if (run.record_index.contains(source_path)) continue;
        run.record_index.emplace(source_path, run.this_run.size());
        run.this_run.push_back(std::move(record));
    }
    checker.finish();
    append_log(fmt::format("export resumes a journal of {} files ({} of other runs kept)",
                           run.this_run.size(), run.other_runs.size()));
}

}  // namespace apps
