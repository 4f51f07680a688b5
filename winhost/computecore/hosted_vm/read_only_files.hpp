// Files of a share that the guest may read but never change through it (a disk image the VM
// serves as a source, lying in the folder it shares read-write).
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace hosted_vm {

// Binds each file (relative to the share's mount at `share_at`, in the VM's own mount namespace)
// read-only over itself. The share's mount is made private first, so nothing of it propagates.
// Writes, truncation and new hard links through the share then fail; renaming or removing the
// file there fails too (it is a mount point).
std::expected<void, std::string> bind_read_only_files(const std::string& share_at,
                                                      const std::vector<std::string>& files);

}  // namespace hosted_vm
