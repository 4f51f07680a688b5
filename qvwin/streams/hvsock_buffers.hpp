// Socket buffer sizing for the Hyper-V socket and named pipe stand-ins (Unix stream sockets).
#pragma once

#include "qvwin/streams/hvsock.hpp"
#include "qvwin/streams/pipes.hpp"

namespace qvwin {

// Lets one send queue up to `bytes` before it waits for the peer, so a large reply leaves
// in one go instead of in default-sized pieces, each a wake-up of both sides. The system's
// ceiling applies; failures leave the default.
void set_send_buffer_size(HvSocket& socket, int bytes);
void set_send_buffer_size(PipeConnection& connection, int bytes);

}  // namespace qvwin
