#include "winhost/computecore/qemu_vm/qemu_command.hpp"

#include <sstream>

#include "winhost/computecore/qemu_vm/port_relay.hpp"

namespace qemu_vm {
namespace {

// A value inside one of QEMU's "key=value,..." options: a comma is written twice.
std::string option_value(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == ',') escaped += ',';
    }
    return escaped;
}

}  // namespace

std::string guest_command_line(const std::string& cmdline) {
    // A Hyper-V machine has no PCI bus and its document says "pci=off"; QEMU's devices sit on one.
    std::istringstream words(cmdline);
    std::string line;
    for (std::string word; words >> word;) {
        if (word == "pci=off") continue;
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) line += ' ';
    // The start-up self-test of a key derivation nothing in the guest uses takes up to two
    // seconds under emulation; the derivation itself stays. The kernel's string-instruction
    // copies run many times slower under emulation than its plain loops: it is told to use those.
    return line +
           "kestrelvane.vsock=relay initcall_blacklist=crypto_kdf108_init "
           "clearcpuid=erms,fsrm,rep_good";
}

std::vector<std::string> qemu_command(const hosted_vm::LaunchArgs& args, const QemuPaths& paths) {
    // One emulation thread takes the processors in turns: with a thread each, the idle ones woke
    // and slept on every interrupt and took the emulator's lock from one another, which cost more
    // processor time than the guest's own code. The plain 64-bit model spares the emulator the
    // wider state and deeper page tables of its fullest model; it also starts sooner. The disks'
    // reads from the block server run on an I/O thread of their own, out of the loop that also
    // serves the console port, the monitor and the shares, which then wakes less often.
    std::vector<std::string> command{
        paths.qemu, "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot", "-accel",
        "tcg,thread=single", "-object", std::string("iothread,id=") + kDiskIothread, "-cpu", "qemu64", "-m",
        std::to_string(args.memory_mb != 0 ? args.memory_mb : 1024), "-smp",
        std::to_string(args.processors), "-kernel", args.kernel, "-initrd", args.initrd, "-append",
        guest_command_line(args.cmdline), "-serial", "stdio", "-monitor", "none", "-qmp",
        "unix:" + option_value(paths.monitor) + ",server=on,wait=off",
        // Its own seccomp filter, which also forbids starting programs. Capabilities keep QEMU
        // from more than its shares.
        "-sandbox", "on,obsolete=deny,resourcecontrol=deny,spawn=deny",
        // The guest's one way out: a console port to the launcher's relay.
        "-chardev", "socket,id=relay,path=" + option_value(paths.relay_port), "-device",
        "virtio-serial-pci", "-device",
        std::string("virtserialport,chardev=relay,name=") + kRelayPortName};
    int index = 0;
    for (const hosted_vm::Share& share : args.shares) {
        const std::string id = "share" + std::to_string(index++);
        // Modes and owners the guest sets are kept in extended attributes: no file on the host
        // gets a set-user-id bit or an owner from the guest. The folder is the share's idmapped
        // copy, through which QEMU's root writes as the share's owner.
        std::string fsdev = "local,id=" + id +
                            ",path=" + option_value(paths.shares + "/" + share.name) +
                            ",security_model=mapped-xattr";
        if (share.read_only) fsdev += ",readonly=on";
        command.insert(command.end(),
                       {"-fsdev", fsdev, "-device",
                        "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + option_value(share.name)});
    }
    return command;
}

}  // namespace qemu_vm
