// The calls by which the hosted guest's root would reach past its namespaces into the host it
// shares a kernel with, refused (EPERM) by its seccomp filter: opening a file by its handle
// (through the host's /usr, any file of that file system, such as /etc/shadow) and making one;
// watching files (a fanotify mark on the file system of a share or of /usr hands over each file
// any host process opens there, as a descriptor; inotify tells of the host's files there; the
// guest's programs watch none); perf events and BPF programs (which watch or change every
// process on the machine); the keyrings (root's is the host root's); and tracing a process it
// did not start (attaching or seizing; any other request only while a guest program is listed
// as tracing, guest_call_list.hpp); and new namespaces (unshare, setns, clone with a namespace
// flag; clone3, whose flags lie in memory, reads as absent), in which the guest's root would hold
// capabilities of its own.
#pragma once

#include <linux/filter.h>

#include <vector>

namespace hosted_vm {

// Filter statements to run with the call's number loaded: a refused call returns; every other
// call falls through with its number loaded. These stay refused whatever the guest's programs
// are seen to call (guest_call_list.hpp).
std::vector<sock_filter> host_kernel_refusals();

}  // namespace hosted_vm
