// Whether a folder can be shared into a hosted VM. The share is an idmapped mount (the guest's
// root writes as the folder's owner), which only some file systems take: FUSE file systems
// (ntfs-3g), NFS and SMB mounts among others do not.
#pragma once

#include <optional>
#include <string>

#include "qvwin/base/fd.hpp"

namespace qvwin {

// None when the held folder can be shared; else why not, for the log.
std::optional<std::string> vm_share_refusal(const Fd& folder);

}  // namespace qvwin
