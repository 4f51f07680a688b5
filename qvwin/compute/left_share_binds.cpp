#include "qvwin/compute/left_share_binds.hpp"

#include <sys/mount.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qvwin/base/host_paths.hpp"
#include "qvwin/disks/block_devices.hpp"

namespace qvwin {

std::size_t detach_left_share_binds() {
    const std::string vms = (host_root() / "vm").string() + "/";
    std::vector<std::string> points;
    for (const auto& m : current_mounts()) {
        if (!m.mount_point.starts_with(vms)) continue;
        // <vm id>/plan9/...: a share bind, never the VM's /dev, which a running VM keeps there.
        const auto id_end = m.mount_point.find('/', vms.size());
        if (id_end != std::string::npos && m.mount_point.compare(id_end, 7, "/plan9/") == 0)
            points.push_back(m.mount_point);
    }
    // Inner mounts first; a path seen twice (stacked mounts) goes as often as it is there.
    std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) { return a > b; });
    std::size_t detached = 0;
    for (const auto& point : points)
        if (::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) ++detached;
    return detached;
}

}  // namespace qvwin
