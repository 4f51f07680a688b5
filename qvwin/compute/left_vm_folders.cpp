/*
 * Cleans up VM folders whose launcher is gone. It takes a hold on the parent folder, lists the
 * folders, drops those still held, releases what the others left behind, and then unmounts and
 * deletes each one whose release finished.
 */
#include "qvwin/compute/left_vm_folders.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "qvwin/base/host_paths.hpp"
#include "qvwin/compute/vm_folder_hold.hpp"
#include "qvwin/disks/block_devices.hpp"

namespace qvwin {
namespace {

void unmount_below(const std::string& folder) {
    std::vector<std::string> points;
    // The added slash keeps folder `ab` from matching mounts of `abc`, and leaves out a mount on
    // the folder itself.
    for (const auto& m : current_mounts())
        if (m.mount_point.starts_with(folder + "/")) points.push_back(m.mount_point);
    // Inner mounts first; a path seen twice (stacked mounts) goes as often as it is there.
    std::sort(points.begin(), points.end(),
              [](const std::string& a, const std::string& b) { return a > b; });
    for (const auto& point : points) ::umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

}  // namespace

LeftVmFolders remove_left_vm_folders() {
    LeftVmFolders left;
    const std::string vms = (host_root() / "vm").string();
    const int hold = hold_vm_folders_against_new(vms);
    // Without the hold nothing is touched and all counts stay zero.
    if (hold < 0) return left;
    std::error_code ec;
    std::vector<std::string> folders;
    for (const auto& entry : std::filesystem::directory_iterator(vms, ec))
        if (entry.is_directory(ec) && !entry.is_symlink(ec))
            folders.push_back(entry.path().string());
    std::erase_if(folders, vm_folder_held);
    // Results are matched to folders by index, so `folders` must not change order or size after
    // this call.
    const std::vector<LeftVm> released = release_left_vms(folders);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // Kept while something of its VM may still wait: the next start tries again.
        if (!released[i].finished) {
            ++left.unfinished;
            continue;
        }
        left.loops += released[i].loops;
        left.files += released[i].files;
        // Mounts go first, so that deleting the folder doesn't reach into a file system mounted
        // there.
        unmount_below(folders[i]);
        remove_vm_folder(folders[i]);
        ++left.folders;
    }
    ::close(hold);
    return left;
}

}  // namespace qvwin
