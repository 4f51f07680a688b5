// What the shell hands the worker thread, and the thread's body. The worker owns the engine
// session; it reaches the window only through `post` and asks the user for files and folders
// only through `pickers`, both of which the shell runs on the UI thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/recovery/worker/command_channel.hpp"
#include "apps/recovery/worker/ui_update_kinds.hpp"

namespace apps {

// Queues an update for the window; never waits, and does nothing once the window is gone.
using PostUpdate = std::function<void(UiUpdateKind)>;

struct FileFilter {
    std::string name;                     // shown to the user
    std::vector<std::string> patterns;    // "*.img", "*"
};

// Test runs name the pickers' answers in these variables (empty: cancelled); no dialog shows.
inline constexpr const char* kPickFolderVariable = "KESTRELVANE_PICK_FOLDER";
inline constexpr const char* kPickFileVariable = "KESTRELVANE_PICK_FILE";

// Blocking questions to the user; nothing when the user cancels.
struct WorkerPickers {
    std::function<std::optional<std::string>(const std::string& title)> choose_folder;
    std::function<std::optional<std::string>(const std::string& title,
                                             const std::vector<FileFilter>& filters)>
        choose_file;
};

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
