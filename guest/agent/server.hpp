// The vsock listener, the accept loop and the per-connection request loop.
#pragma once

#include <functional>

namespace vellumd {

// Listening socket, or -1 after 120 failed attempts.
int setup_listener();
int accept_loop(int listener);
void serve_connection(int fd);
// Starts a detached thread with the stop signals blocked, so they reach the accept loop.
bool start_detached(std::function<void()> body);

}  // namespace vellumd
