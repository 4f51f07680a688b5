// What the shell hands the worker thread, and the thread's body. The worker owns the engine
// session; it reaches the window only through `post` and asks the user for files and folders
// only through `pickers`, both of which the shell runs on the UI thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "apps/recovery/worker/command_channel.hpp"
#include "apps/recovery/worker/worker_outlets.hpp"

namespace apps {

struct WorkerStart {
    CommandChannel::Receiver commands;
    PostUpdate post;
    WorkerPickers pickers;
    std::vector<std::string> image_paths;            // from the command line
    std::shared_ptr<std::atomic<bool>> export_cancel;  // the shell sets it to stop a copy
};

// Runs until every command sender is gone, then ends the rescue and returns.
void run_worker(WorkerStart start);

}  // namespace apps
