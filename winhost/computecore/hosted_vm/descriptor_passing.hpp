// Handing an open descriptor to another process over a Unix socket (SCM_RIGHTS).
#pragma once

namespace hosted_vm {

// Sends `fd` with one byte; false with errno.
bool send_descriptor(int socket, int fd);
// The descriptor that came (close-on-exec), or -1.
int receive_descriptor(int socket);

}  // namespace hosted_vm
