// Socket buffer sizing for the Hyper-V socket stand-in (a Unix stream socket).
#pragma once

#include "qvwin/streams/hvsock.hpp"

namespace qvwin {

// Lets one send queue up to `bytes` before it waits for the peer, so a large reply leaves
// in one go instead of in default-sized pieces, each a wake-up of both sides. The system's
// ceiling applies; failures leave the default.
void set_send_buffer_size(HvSocket& socket, int bytes);

}  // namespace qvwin
