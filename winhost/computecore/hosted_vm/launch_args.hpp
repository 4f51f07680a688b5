// The launcher's command line, as the library writes it:
//   kestrelvane-hosted-vm --vm-dir DIR --initrd FILE --cmdline TEXT --console SOCKET
//                         [--share NAME FOLDER ro|rw PORT]... [--read-only-file NAME PATH]...
//                         [--memory MB] [--kernel FILE --processors N]
// (the kernel and processors matter only to a VM on a kernel of its own, under QEMU; the memory
// bounds a hosted VM too).
// A read-only file is a path inside share NAME, relative to its folder, that the guest may read
// but never change through the share.
// fd 3 receives "ok\n" once the guest's /init runs, or an error text; fd 4 is the life pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hosted_vm {

struct Share {
    std::string name;
    std::string folder;
    bool read_only = false;
    unsigned port = 0;  // the vsock port the guest connects to before it mounts the share
    std::vector<std::string> read_only_files = {};  // relative to `folder`
};

struct LaunchArgs {
    std::string vm_dir;
    std::string initrd;
    std::string cmdline;
    std::string console;  // empty: no COM1 pipe
    std::string kernel;
    unsigned memory_mb = 0;
    unsigned processors = 1;
    std::vector<Share> shares;
};

std::optional<LaunchArgs> parse_launch_args(int argc, char** argv);

// The VM's memory in bytes: its document's size, or 1 GiB when the command line gives none.
std::uint64_t vm_memory_bytes(const LaunchArgs& args);

}  // namespace hosted_vm
