// Removing what a VM left in its host folder, without following links or leaving the file system.
#pragma once

#include <string>

namespace hosted_vm {

void remove_vm_folder(const std::string& vm_dir);

}  // namespace hosted_vm
