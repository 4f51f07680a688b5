#include "winhost/computecore/qemu_vm/qemu_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The value that follows the first occurrence of the flag, or "" when there is none.
std::string after(const std::vector<std::string>& command, const std::string& flag, int nth = 0) {
    for (std::size_t i = 0; i + 1 < command.size(); ++i)
        if (command[i] == flag && nth-- == 0) return command[i + 1];
    return "";
}

TEST(QemuCommand, TheDocumentBecomesTheMachine) {
    hosted_vm::LaunchArgs args;
    args.vm_dir = "/h/vm/1";
    args.kernel = "/images/bzImage";
    args.initrd = "/images/initrd.cpio.gz";
    args.cmdline = "console=ttyS0,115200 rdinit=/init panic=-1 pci=off quiet";
    args.memory_mb = 2048;
    args.processors = 3;
    args.shares = {{"work,space", "/home/ann/rescue", false, 564, {}},
                   {"results", "/r", true, 565, {}}};
    const qemu_vm::QemuPaths paths{"qemu", "/h/vm/1/relay-port", "/h/vm/1/monitor", "/h/vm/1/plan9"};
    const auto command = qemu_vm::qemu_command(args, paths);

    EXPECT_EQ(command.front(), "qemu");
    EXPECT_EQ(after(command, "-m"), "2048");
    EXPECT_EQ(after(command, "-smp"), "3");
    EXPECT_EQ(after(command, "-kernel"), "/images/bzImage");
    EXPECT_EQ(after(command, "-initrd"), "/images/initrd.cpio.gz");
    // The machine's devices are on PCI; the guest learns of the relay from its command line.
    EXPECT_EQ(after(command, "-append"),
              "console=ttyS0,115200 rdinit=/init panic=-1 quiet kestrelvane.vsock=relay "
              "initcall_blacklist=crypto_kdf108_init clearcpuid=erms,fsrm,rep_good");
    // The disks served later are read on an I/O thread of their own.
    EXPECT_EQ(after(command, "-object"), "iothread,id=disks");
    EXPECT_EQ(after(command, "-qmp"), "unix:/h/vm/1/monitor,server=on,wait=off");
    // The guest's only way out is the relay's console port: no network, and QEMU starts nothing.
    EXPECT_EQ(after(command, "-chardev"), "socket,id=relay,path=/h/vm/1/relay-port");
    EXPECT_EQ(after(command, "-device", 0), "virtio-serial-pci");
    EXPECT_EQ(after(command, "-device", 1), "virtserialport,chardev=relay,name=kestrelvane.relay");
    EXPECT_EQ(after(command, "-netdev"), "");
    // QEMU serves each share's copy in the VM folder; a comma is doubled, so it cannot add an
    // option; modes stay in attributes.
    EXPECT_EQ(after(command, "-fsdev", 0),
              "local,id=share0,path=/h/vm/1/plan9/work,,space,security_model=mapped-xattr");
    EXPECT_EQ(after(command, "-fsdev", 1),
              "local,id=share1,path=/h/vm/1/plan9/results,security_model=mapped-xattr,readonly=on");
    EXPECT_EQ(after(command, "-device", 2), "virtio-9p-pci,fsdev=share0,mount_tag=work,,space");
    EXPECT_EQ(std::count(command.begin(), command.end(), "-nodefaults"), 1);
    EXPECT_EQ(after(command, "-sandbox"),
              "on,obsolete=deny,resourcecontrol=deny,spawn=deny");
}

}  // namespace
