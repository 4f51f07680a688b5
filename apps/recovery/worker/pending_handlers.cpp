// Handlers whose own files are not written yet: each does nothing or says it is not built.
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps {

namespace {
std::string not_built(std::string_view what) { return std::string(what) + " is not built yet"; }
}  // namespace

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

}  // namespace apps
