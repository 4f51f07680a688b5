// Unpacking a gzip-compressed newc cpio archive (the initrd) into a folder. Its files are the
// guest's root's (the host ids `owner`), as root owns them in the archive: the guest, which runs
// in a user namespace of its own, reads and runs them whatever their modes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace hosted_vm {

std::expected<void, std::string> unpack_initrd(const std::string& initrd, const std::string& folder, uid_t owner);

}  // namespace hosted_vm
