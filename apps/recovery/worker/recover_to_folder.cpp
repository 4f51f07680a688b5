// Recovering rows of the results browser into a folder on this PC through the export, with
// its progress and result shown in the window.
#include <chrono>

#include "apps/common/export/engine_export_source.hpp"
#include "apps/common/export/export_texts.hpp"
#include "apps/common/guest/export_record.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

// Posts every progress report of the run to the window.
class ProgressPoster : public ExportProgressSink {
  public:
    ProgressPoster(PostUpdate post, Clock::time_point began, NowFn now)
        : post_(std::move(post)), began_(began), now_(std::move(now)) {}
    void report_progress(const ExportProgress& progress) override {
        ExportProgressText shown = export_progress_text(progress, began_, now_());
        std::optional<double> fraction;
        if (!shown.listing) fraction = shown.fraction;
        post_(update::CopyProgress{ui_text(shown.text), fraction});
    }

  private:
    PostUpdate post_;
    Clock::time_point began_;
    NowFn now_;
};

std::vector<DirEntry> rows_to_recover(const Listing& listing, bool all) {
    if (all) return listing.rows;
    std::vector<DirEntry> rows;
    for (std::size_t i : listing.selection) {
        if (i < listing.rows.size()) rows.push_back(listing.rows[i]);
    }
    return rows;
}

// The selected disk's identity, else the selected path itself, so a journal is only ever
// resumed for the source it was written from.
std::string source_identity(const Worker& worker) {
    if (const DiskRecord* disk = selected_disk_record(worker)) {
        std::string id = export_source_id(*disk);
        if (!id.empty()) return id;
    }
    if (worker.state.selected_disk) return qvwin::unicode_lower(*worker.state.selected_disk);
    return {};
}

}  // namespace

void post_copy_result(Worker& worker) {
    const WorkerState& state = worker.state;
    if (!state.last_copy) return;
    ExportResultText result = export_result_text(*state.last_copy, "恢复");
    worker.post(
        update::EndCopy{ui_text(result.text), result.success, state.last_report.has_value()});
}

MaybeError recover_to_folder(Worker& worker, bool all) {
    WorkerState& state = worker.state;
    if (!state.listing) return std::nullopt;
    if (state.listing->mount_target.empty() && !state.listing->volumes.empty())
        return std::string(tr("先双击打开一个分区或卷，再恢复里面的文件。"));
    std::vector<DirEntry> rows = rows_to_recover(*state.listing, all);
    if (rows.empty()) return std::nullopt;

    std::optional<std::string> folder = picked_path(
        worker.pickers.choose_folder
            ? worker.pickers.choose_folder(std::string(tr("恢复到哪个文件夹（不要选被恢复的盘）")))
            : std::nullopt);
    if (!folder) return std::nullopt;
    if (check_results_folder(worker, *folder))
        return std::string(tr("不能恢复到正在恢复的这块盘上，请选另一块盘。"));

    std::vector<std::string> roots;
    roots.reserve(rows.size());
    for (const DirEntry& row : rows) roots.push_back(row.path);
    std::string source_base = common_parent_path(roots);
    std::string identity = source_identity(worker);
    state.export_cancel->store(false);
    state.last_destination = *folder;
    state.last_report.reset();
    state.last_copy.reset();
    worker.post(update::StartCopy{});

    EngineExportSource source(state.engine);
    ExportRun run = new_export_run(source, source_base, std::move(roots), *folder, ExportOptions{},
                                   ExportVerification::Destination, state.export_cancel);
    export_set_source_id(run, identity);
    ProgressPoster progress(worker.post, worker.now(), worker.now);
    std::expected<ExportSummary, std::string> summary = run_export(std::move(run), progress);

    if (!summary) {
        worker.post(update::EndCopy{ui_text(summary.error()), false, false});
        return std::nullopt;
    }
    bool has_report = !summary->report_path.empty();
    if (has_report) state.last_report = summary->report_path.string();
    state.last_copy = *summary;
    post_copy_result(worker);
    return std::nullopt;
}

}  // namespace apps
