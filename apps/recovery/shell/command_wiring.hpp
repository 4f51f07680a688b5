// The window's callbacks that become worker commands. A negative index from the UI is dropped;
// the copy's stop sets the shared flag, since the worker reads no commands while it copies.
#pragma once

#include <atomic>
#include <memory>

#include "apps/recovery/shell/command_link.hpp"

namespace apps {

class MainWindow;

void connect_worker_commands(MainWindow& window, std::shared_ptr<const CommandLink> link,
                             std::shared_ptr<std::atomic<bool>> copy_cancel);

}  // namespace apps
