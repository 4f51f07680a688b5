// Files of a share that the guest may read but never change through it (a disk image the VM
// serves as a source, lying in the folder it shares read-write).
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace hosted_vm {

// Binds each file (relative to the share's mount at `share_at`, in the VM's own mount namespace)
// read-only over itself. The share's mount is made private first, so nothing of it propagates.
// Writes, truncation and new hard links through the share then fail; renaming or removing the
// file there fails too (it is a mount point).
std::expected<void, std::string> bind_read_only_files(const std::string& share_at,
                                                      const std::vector<std::string>& files);

// A bind guards only the names the file had when the VM started; one its owner makes later (a
// hard link) would reach it writable. So the files are marked immutable for the VM's life, which
// guards every name: no write, truncation, new link, rename or removal, through the share or on
// the host. A file marked already is left as it is; on a file system without the flag the file is
// guarded by its binds alone. The marks made here go when this is destroyed; each is recorded in
// the VM's folder, so that the next engine start takes it off after a launcher that was killed.
class ImmutableFiles {
  public:
    explicit ImmutableFiles(std::string vm_dir) : vm_dir_(std::move(vm_dir)) {}
    ImmutableFiles(const ImmutableFiles&) = delete;
    ImmutableFiles& operator=(const ImmutableFiles&) = delete;
    ~ImmutableFiles();

    // `share` is the share's root (a descriptor), `folder` its path on the host; the files are
    // relative to it.
    std::expected<void, std::string> mark(int share, const std::string& folder,
                                          const std::vector<std::string>& files);

  private:
    std::string vm_dir_;
    std::vector<int> marked_;
};

}  // namespace hosted_vm
