// The worker thread's loop: commands first, background work of the session while idle.
#pragma once

#include <chrono>

#include "apps/recovery/worker/command_channel.hpp"
#include "apps/recovery/worker/worker.hpp"
#include "apps/recovery/worker/worker_thread.hpp"

namespace apps {

// How long the next pass waits for a command: short while thumbnails are due and no scan runs.
std::chrono::milliseconds command_wait(const WorkerState& state);
// Runs passes until the channel closes.
void worker_loop(Worker& worker, CommandChannel::Receiver& commands);
// A worker built from what the shell hands over, measuring time by `now`.
Worker new_worker(WorkerStart& start, NowFn now);
// Serves the commands until every sender is gone, also when that happens in the middle of an
// engine call, then ends the rescue.
void serve_commands(Worker& worker, CommandChannel::Receiver& commands);

}  // namespace apps
