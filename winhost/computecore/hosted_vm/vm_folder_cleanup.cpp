/*
 * Ties a VM folder's life to an object: make() creates and holds it, and the destructor removes it
 * before closing the hold.
 */
#include "winhost/computecore/hosted_vm/vm_folder_cleanup.hpp"

#include <unistd.h>

#include "qvwin/compute/vm_folder_hold.hpp"

namespace hosted_vm {

VmFolder::~VmFolder() {
    if (hold_ < 0) return;
    qvwin::remove_vm_folder(path_);
    close(hold_);
}

std::string VmFolder::make() {
    auto held = qvwin::make_held_vm_folder(path_);
    if (!held) return held.error();
    hold_ = *held;
    return {};
}

}  // namespace hosted_vm
