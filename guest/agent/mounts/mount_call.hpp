// A volume mounted with an option text: the option words become mount flags and file-system
// data, and NTFS through FUSE goes to that driver.
#pragma once

#include <cstddef>

namespace vellumd {

// 0, the system error (5 when none) or 36. Type "ntfs-3g" mounts through that driver, whose own
// words then go to messages when given.
int mount_with_options(const char* source, const char* target, const char* type, const char* options,
                       char* messages = nullptr, std::size_t messages_size = 0);

}  // namespace vellumd
