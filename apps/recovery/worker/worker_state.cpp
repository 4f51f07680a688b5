/*
 * Builds the worker's starting state, taking over the caller's image list and cancel flag.
 */
#include "apps/recovery/worker/worker_state.hpp"

namespace apps {

WorkerState new_worker_state(std::vector<std::string> image_paths,
                             std::shared_ptr<std::atomic<bool>> export_cancel,
                             Clock::time_point now) {
    WorkerState state;
    state.engine = new_engine_session();
    // Copied before the move below takes the list.
    if (!image_paths.empty()) state.selected_disk = image_paths.front();
    state.image_files = std::move(image_paths);
    // A null flag is replaced by a fresh false one.
    state.export_cancel =
        export_cancel ? std::move(export_cancel) : std::make_shared<std::atomic<bool>>(false);
    // Sixty seconds back already exceeds the idle pass's 3-second refresh interval.
    state.last_disk_refresh = now - std::chrono::seconds(60);
    return state;
}

}  // namespace apps
