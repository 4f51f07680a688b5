// Threads that run on their own, out of the way of the stop signals.
#pragma once

#include <functional>

namespace vellumd {

// Starts a detached thread with the stop signals blocked, so they reach the accept loop.
bool start_detached(std::function<void()> body);

}  // namespace vellumd
