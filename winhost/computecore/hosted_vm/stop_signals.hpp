// The signals that end a VM launcher (SIGTERM, SIGINT, SIGHUP), blocked and read from a
// descriptor, so the launcher's wait loop clears up after the VM whatever ends it.
#pragma once

namespace hosted_vm {

// The signal descriptor (close-on-exec); -1 when it cannot be made.
int block_stop_signals();

}  // namespace hosted_vm
