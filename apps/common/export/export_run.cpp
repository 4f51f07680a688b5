/*
 * Prepares an export and takes it from the choice of files to the start of copying. new_export_run
 * fills the run, and run_export then locks the export folder, takes over an earlier journal, plans
 * all roots and assigns local names. The journal is written before and after naming, and the
 * records then go to copy_and_finish_export. The lock comes first because all later steps rely on
 * being alone in the folder.
 */
#include "apps/common/export/export_run.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/export/export_copy.hpp"
#include "apps/common/export/export_folder.hpp"
#include "apps/common/export/export_folder_lock.hpp"
#include "apps/common/export/export_journal.hpp"
#include "apps/common/export/export_planning.hpp"
#include "apps/common/export/export_texts.hpp"
#include "apps/common/text/translation.hpp"
#include "qvproto/try.hpp"

namespace apps {

// Finds the deepest folder that holds all the paths: "/p/2023/a.jpg" and "/p/2024/b.jpg" give
// "/p". Whole pieces are compared, so "/ab/x" and "/abc/y" share just "/". An empty list gives "/"
// as well.
std::string common_parent_path(const std::vector<std::string>& paths) {
    std::vector<std::string_view> shared;
    bool first = true;
    for (std::string_view path : paths) {
        std::vector<std::string_view> pieces;
        while (!path.empty()) {
            std::size_t slash = path.find('/');
            if (slash != 0) pieces.push_back(path.substr(0, slash));
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        }
        // The last piece is the chosen item itself, so a single path gives its parent folder.
        if (!pieces.empty()) pieces.pop_back();
        // An empty `shared` cannot mark the first path, because a path directly under the root
        // leaves it empty too and the next path would then refill it.
        if (first) {
            shared = pieces;
            first = false;
            continue;
        }
        std::size_t n = 0;
        while (n < shared.size() && n < pieces.size() && shared[n] == pieces[n]) ++n;
        shared.resize(n);
    }
    std::string base;
    for (std::string_view piece : shared) base += "/" + std::string(piece);
    return base.empty() ? "/" : base;
}

ExportRun new_export_run(ExportSource& source, std::string_view source_base,
                         std::vector<std::string> roots, std::filesystem::path target_folder,
                         ExportOptions options, ExportVerification verification,
                         std::shared_ptr<std::atomic<bool>> cancel_flag) {
    ExportRun run;
    while (source_base.ends_with('/')) source_base.remove_suffix(1);
    // Without its trailing slashes the base "/" becomes empty, which export_relative_path needs,
    // as it adds one slash itself.
    run.source_base = source_base;
    run.roots = std::move(roots);
    run.target_folder = std::move(target_folder);
    run.export_options = std::move(options);
    run.verification = verification;
    // Only the address is kept, so the source must outlive the run.
    run.export_source = &source;
    // A caller without a flag gets a fresh one, since run_export reads it without a null check.
    run.cancel_flag = cancel_flag ? std::move(cancel_flag) : std::make_shared<std::atomic<bool>>();
    run.started_at = iso_local_time_now();
    run.last_journal_write = std::chrono::steady_clock::now();
    // Set back beyond the 250 ms limit, so the first throttled report is not held up.
    run.last_progress = run.last_journal_write - std::chrono::seconds(1);
    return run;
}

void export_set_source_id(ExportRun& run, std::string_view id) {
    run.source_id = std::string(id);
}

std::expected<ExportSummary, LocalText> run_export(ExportRun run, ExportProgressSink& sink) {
    std::error_code ec;
    std::filesystem::path folder = export_folder_path(run.target_folder);
    std::filesystem::create_directories(folder, ec);
    // A link in its place would carry the journal and the reports out of the target.
    if (!ec && std::filesystem::symlink_status(folder, ec).type() !=
                   std::filesystem::file_type::directory)
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (ec)
        return std::unexpected(
            local_text("不能写入 {0}：{1}", run.target_folder.string(), ec.message()));
    // Two runs into one folder would write one journal and one unfinished copy.
    auto lock = lock_export_folder(folder);
    // Held in this function until copying has ended, and also handed to copy_and_finish_export.
    if (!lock) {
        if (lock.error() == EWOULDBLOCK) {
            log_line("export: {} is in use by another export", run.target_folder);
            return std::unexpected(local_text(
                "另一个导出正在使用 {0}。请等它结束后再选择这个位置，或换一个位置。",
                run.target_folder.string()));
        }
        return std::unexpected(local_text("不能写入 {0}：{1}", run.target_folder.string(),
                                                 std::generic_category().message(lock.error())));
    }
    // Done under the lock and before planning, because plan_file compares the source entries with
    // records the run already has.
    take_over_export_journal(run, sink);
    std::vector<std::string> quoted;
    for (const std::string& root : run.roots)
        quoted.push_back("\"" + root + "\"");
    log_line("export [{}] -> {} ({})", fmt::to_string(fmt::join(quoted, ", ")), run.target_folder,
             verification_name(run.verification));
    run.progress_state.is_listing = true;
    sink.report_progress(run.progress_state);
    for (const std::string& root : run.roots) {
        // Cancelling ends the listing but not the function: what was planned is still written to
        // the journal and passed on to the copy stage.
        if (run.cancel_flag->load()) break;
        if (std::optional<std::string> silent = plan_export_root(run, sink, root)) {
            // Nothing is copied before every file is known; the run plans again on resume.
            log_line("export: the source did not answer the listing of {}", *silent);
            sink.report_source_pause({*silent, 0, 0, true});
            return std::unexpected(local_text(
                "源磁盘不再响应，导出已暂停：还没能列出“{0}”里的文件。重新连接后选择同一位置即可续传。",
                export_relative_path(run, *silent)));
        }
    }
    KV_TRY(write_export_journal(run));
    // Sorting moves the records, so the positions in record_index no longer hold and the index is
    // emptied. The order also decides which of two clashing files keeps the plain name.
    sort_records_by_relative_path(run.this_run);
    run.record_index.clear();
    assign_local_names(run);
    // The names are in the journal before copying starts, so a resumed run can find them again
    // instead of choosing new ones.
    KV_TRY(write_export_journal(run));
    ExportProgress& p = run.progress_state;
    p.is_listing = false;
    p.files_total = run.this_run.size();
    for (const ExportRecord& r : run.this_run) {
        p.bytes_total += r.size;
        // Anything not pending counts as done, failed and skipped records included. With 10 MB
        // settled and 5 MB pending, progress starts at 10 of 15 MB.
        if (r.status != ExportStatus::Pending) {
            ++p.files_done;
            p.bytes_done += r.size;
        }
    }
    sink.report_progress(p);
    return copy_and_finish_export(run, sink, *lock);
}

}  // namespace apps
