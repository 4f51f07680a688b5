// The vsock listener, the accept loop and the per-connection request loop.
#pragma once

namespace vellumd {

// Listening socket, or -1 after 120 failed attempts.
int setup_listener();
int accept_loop(int listener);
void serve_connection(int fd);

}  // namespace vellumd
