// Handlers whose own files are not written yet: each does nothing or says it is not built.
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps {

namespace {
std::string not_built(std::string_view what) { return std::string(what) + " is not built yet"; }
}  // namespace

void select_disk(Worker&, std::size_t) {}
MaybeError select_result(Worker&, std::size_t) { return not_built("opening a result"); }
std::optional<ResultsFolder> results_folder(const Worker&) { return std::nullopt; }
std::vector<PreviousResult> list_previous_results(const Worker&) { return {}; }
MaybeError check_results_folder(const Worker&, std::string_view) { return std::nullopt; }
const DiskRecord* selected_disk_record(const Worker& worker) {
    if (!worker.state.selected_disk) return nullptr;
    for (const auto& disk : worker.state.disks)
        if (disk.disk_path == *worker.state.selected_disk) return &disk;
    return nullptr;
}
std::optional<std::uint32_t> selected_disk_number(const Worker&) { return std::nullopt; }
MaybeError prepare_storage(Worker&) { return not_built("storage preparation"); }
MaybeError open_disk_volumes(Worker&, const std::vector<StorageNode>&, std::string_view,
                             std::string_view) {
    return not_built("volume listing");
}
void show_volume_list(Worker&) {}

MaybeError open_entry(Worker&, std::size_t) { return not_built("opening"); }
MaybeError open_offset_partition(Worker&, std::uint64_t, std::string_view) {
    return not_built("opening a found partition");
}

MaybeError start_scan(Worker&, int, const std::array<bool, 5>&, bool) {
    return not_built("scanning");
}
MaybeError end_scan_job(Worker& worker, bool, std::uint64_t) {
    worker.state.scan_job.reset();
    return not_built("opening scan results");
}
MaybeError open_scan_results(Worker&, ScanJob, bool, std::uint64_t) {
    return not_built("opening scan results");
}
MaybeError go_to_crumb(Worker&, std::size_t) { return std::nullopt; }
MaybeError retry_results_opening(Worker&) { return std::nullopt; }
QStringList found_partition_rows(const Worker&) { return {}; }
MaybeError open_found(Worker&, std::size_t) { return std::nullopt; }

void refresh_imaging_status(Worker&) {}
MaybeError start_imaging(Worker&) { return not_built("imaging"); }
MaybeError pause_imaging(Worker&) { return std::nullopt; }
MaybeError use_image(Worker&) { return not_built("imaging"); }

std::expected<std::string, std::string> windows_path_of_entry(Worker&, const DirEntry&) {
    return std::unexpected(not_built("a drive letter"));
}

}  // namespace apps
