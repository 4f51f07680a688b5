// Unpacking a gzip-compressed newc cpio archive (the initrd) into a folder.
#pragma once

#include <expected>
#include <string>

namespace hosted_vm {

std::expected<void, std::string> unpack_initrd(const std::string& initrd, const std::string& folder);

}  // namespace hosted_vm
