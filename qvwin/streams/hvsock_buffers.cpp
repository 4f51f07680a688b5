/*
 * Applies a requested kernel send buffer size through SO_SNDBUF, with one overload for each of the
 * two stream classes.
 */
#include "qvwin/streams/hvsock_buffers.hpp"

#include <sys/socket.h>

namespace qvwin {

void set_send_buffer_size(HvSocket& socket, int bytes) {
    ::setsockopt(socket.native_fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void set_send_buffer_size(PipeConnection& connection, int bytes) {
    ::setsockopt(connection.native_fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace qvwin
