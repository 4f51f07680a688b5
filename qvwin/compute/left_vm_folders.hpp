// VM folders (H/vm/<vm id>) that no live launcher holds: a launcher that was killed left its
// folder, the VM's /dev mounted in the host's mount table and its loop devices bound to files
// whose server is gone, still marked read-only.
#pragma once

#include <cstddef>

namespace qvwin {

struct LeftVmFolders {
    std::size_t folders = 0;  // removed
    std::size_t loops = 0;    // loop devices let go or cleared of their read-only mark
    std::size_t files = 0;    // source files whose immutable mark was taken off
    std::size_t unfinished = 0;  // kept: letting go of what their VM left did not end in time
};

// Aborts the recorded FUSE connections of every such folder, then lets go of each one's recorded
// loop devices, takes the recorded immutable marks off its source files, takes down what is
// mounted in it and removes it. Each step waits a bounded time (see release_left_vms).
LeftVmFolders remove_left_vm_folders();

}  // namespace qvwin
