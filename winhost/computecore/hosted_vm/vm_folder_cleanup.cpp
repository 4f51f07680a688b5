#include "winhost/computecore/hosted_vm/vm_folder_cleanup.hpp"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace hosted_vm {
namespace {

int remove_entry(const char* path, const struct stat*, int type, FTW*) {
    if (type == FTW_DP) rmdir(path);
    else unlink(path);
    return 0;
}

}  // namespace

std::string make_vm_folder(const std::string& vm_dir) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(vm_dir).parent_path(), ec);
    if (mkdir(vm_dir.c_str(), 0700) != 0) return vm_dir + ": " + std::strerror(errno);
    return {};
}

void remove_vm_folder(const std::string& vm_dir) {
    // FTW_PHYS: no link is followed; FTW_MOUNT: nothing still mounted (a share) is entered.
    nftw(vm_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace hosted_vm
