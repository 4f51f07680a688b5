// A VM's folder on the host: made for root alone, and removed on the way out without following
// links or leaving the file system.
#pragma once

#include <string>
#include <utility>

namespace hosted_vm {

// Owns a VM's folder: made, and the folders above it, for root alone (the VM's devices and
// sockets lie in it), and held while this launcher lives, so that an engine start after a killed
// launcher knows it for left behind; removed, with everything in it, on the way out.
class VmFolder {
public:
    explicit VmFolder(std::string path) : path_(std::move(path)) {}
    VmFolder(const VmFolder&) = delete;
    VmFolder& operator=(const VmFolder&) = delete;
    ~VmFolder();
    // The failure's text, or empty.
    std::string make();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int hold_ = -1;
};

}  // namespace hosted_vm
