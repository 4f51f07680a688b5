// The worker's ways out: the updates it posts to the window and the questions it may ask the
// user. Both run on the UI thread; the shell provides them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace apps
