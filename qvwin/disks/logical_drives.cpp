#include "qvwin/disks/logical_drives.hpp"

#include <sys/stat.h>

#include <string>

#include "qvwin/base/host_paths.hpp"

namespace qvwin {

std::uint32_t logical_drives() {
    std::uint32_t mask = 1u << 2;
    std::string drives = (host_root() / "drives").string();
    struct stat folder {};
    if (::stat(drives.c_str(), &folder) != 0) return mask;
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        struct stat entry {};
        if (::stat((drives + "/" + letter).c_str(), &entry) == 0 && entry.st_dev != folder.st_dev) {
            mask |= 1u << (letter - 'A');
        }
    }
    return mask;
}

}  // namespace qvwin
