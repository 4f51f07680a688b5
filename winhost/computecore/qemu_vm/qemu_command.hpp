// The QEMU command line for a VM document's machine: the document's memory, processors, kernel,
// initrd and command line; the console on QEMU's standard output (the launcher serves the COM1
// pipe from it); the monitor on a socket of the VM folder; the Plan 9 shares as virtio-9p
// devices tagged with their names; and, since this machine has no vsock device for a guest, a
// console port joined to the launcher's relay (port_relay.hpp), the guest's only way out.
#pragma once

#include <string>
#include <vector>

#include "winhost/computecore/hosted_vm/launch_args.hpp"

namespace qemu_vm {

struct QemuPaths {
    std::string qemu;      // the emulator
    std::string relay_port;  // where the launcher waits for the relay port's connection
    std::string monitor;   // the monitor's socket
    std::string shares;    // where QEMU's mount namespace has each share, as <shares>/<name>
};

// The I/O thread that serves the disks QEMU reads from the block server (served_disks.hpp).
inline constexpr const char* kDiskIothread = "disks";

std::vector<std::string> qemu_command(const hosted_vm::LaunchArgs& args, const QemuPaths& paths);

// The document's kernel command line as this machine's devices need it, and the relay named.
std::string guest_command_line(const std::string& cmdline);

}  // namespace qemu_vm
