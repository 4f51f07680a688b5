// Large request and reply buffers come and go with every message. Page faults are costly inside
// virtual machines, and by default the C library hands freed buffers of this size back to the
// system at once, so every message faults its buffers in again (a 1 MiB guest round trip took
// twenty times longer). Called once at program start.
#pragma once

namespace qvwin {

void keep_freed_buffers_for_reuse();

}  // namespace qvwin
