// The guest's side of the launch: runs as pid 1 of the VM's PID namespace, makes the VM's
// mount, UTS, IPC and network namespaces (only a loopback device in it) and root as the host's
// root, then enters a user namespace of its own (guest_ids.hpp) with a mount namespace owned by
// it, in which every mount made before is locked: the guest can neither unmount a cover nor take
// a flag off. Then it executes /init.
//
// The root is the unpacked initrd. Since the hosted guest runs on this machine's kernel and
// libraries, the host's /usr (and /bin, /sbin, /lib* as the host has them: links or folders)
// are shown read-only in it; where the initrd has a folder of the same name, the two are
// overlaid read-only with the initrd's files first. The guest also gets its own /proc and /sys,
// read-only and covered where they show the host's kernel, the VM's /dev (see vm_devices.hpp),
// private tmpfs /run, /tmp, /etc, /var, /export and /mnt (each at most the VM's memory), its
// root's (the root itself is read-only), /run/hvsock (<vm dir>/vsock: KESTRELVANE_VSOCK_DIR) and /run/plan9/<share> for each
// Plan9 share (KESTRELVANE_PLAN9_DIR, see share_trees.hpp), and the kernel command line in
// KESTRELVANE_GUEST_CMDLINE. It runs without the capabilities it does not use
// (guest_capabilities.hpp) even in its own namespace, makes device nodes only in its /dev, binds
// no Unix socket in a share, and nothing it runs can give a file set-user-id, set-group-id or file
// capabilities (see raised_rights.hpp); the filter's listener goes to the launcher over
// supervisor_socket before /init runs.
// Of the launcher's environment only KESTRELVANE_AGENT_TEST_BUSY_PAUSE_MS reaches the guest;
// KESTRELVANE_VSOCK_PEER_UID names the id every host process reads as in its user namespace.
#pragma once

#include "winhost/computecore/hosted_vm/launch_args.hpp"
#include "winhost/computecore/hosted_vm/share_trees.hpp"

namespace hosted_vm {

// Never returns: on failure the reason is written to error_fd and the process exits.
// `ids_socket` is where it says it made its user namespace and waits for the launcher to have
// mapped its ids (guest_ids.hpp); `root_id` is the host id of its root.
[[noreturn]] void enter_guest(const LaunchArgs& args, const ShareTrees& shares, int console_fd,
                              int error_fd, int supervisor_socket, int ids_socket, uid_t root_id);

}  // namespace hosted_vm
