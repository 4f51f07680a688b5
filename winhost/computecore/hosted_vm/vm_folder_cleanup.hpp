// A VM's folder on the host: made for root alone, and removed on the way out without following
// links or leaving the file system.
#pragma once

#include <string>
#include <utility>

namespace hosted_vm {

// Makes the folder, and the folders above it; the failure's text, or empty. Only root reaches
// what lies in it (the VM's devices and sockets).
std::string make_vm_folder(const std::string& vm_dir);
void remove_vm_folder(const std::string& vm_dir);

// Owns a VM's folder: removed, with everything in it, on the way out.
class VmFolder {
public:
    explicit VmFolder(std::string path) : path_(std::move(path)) {}
    VmFolder(const VmFolder&) = delete;
    VmFolder& operator=(const VmFolder&) = delete;
    ~VmFolder() { remove_vm_folder(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace hosted_vm
