// A file system the launcher mounts for the hosted guest, as the kernel lets no user namespace but
// the host's mount it: one on a block device (the guest's disks), and FUSE, whose connection the
// host's kernel then serves in the host's user namespace (its own loop devices read a FUSE file
// as the host's root, whom a connection of the guest's namespace would refuse). It is made
// detached with the guest's mount flags and options, and, given the guest's user namespace,
// idmapped through it where the file system allows, so that its files' owners read in the guest
// as they are on the disk and the guest's root is their root; where it does not, it is mounted as
// it is (its files then belong to nobody the guest knows).
#pragma once

#include <sys/types.h>

#include <string>

#include "qvwin/base/fd.hpp"

namespace hosted_vm {

// 0 with the detached mount in `mounted`, or -errno. `user_namespace` is -1 for no idmap.
int mount_detached_for_guest(const std::string& type, const std::string& source, unsigned long flags,
                             const std::string& data, int user_namespace, qvwin::Fd& mounted);

}  // namespace hosted_vm
