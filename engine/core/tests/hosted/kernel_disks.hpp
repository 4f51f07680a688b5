// Small disk images for the roads that need a guest kernel of its own: a two-disk md RAID1, an
// LVM logical volume, a LUKS2 volume, a vfat volume and an NTFS volume, each holding known files.
// This machine's kernel has no md, device-mapper, vfat or ntfs3, so they are written without it:
// the md superblocks by hand, LVM with activation off, the LUKS2 payload encrypted here with the
// volume's own key, the vfat files with mtools, the NTFS files through ntfs-3g.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace engine::testing {

using DiskFiles = std::vector<std::pair<std::string, std::string>>;  // path, contents

// An ext4 file system of `size_mib` holding `files`, as a file at `image`; empty text or why not.
std::string make_ext4_image(const std::filesystem::path& work, const std::filesystem::path& image,
                            const DiskFiles& files, const std::string& label, int size_mib);

// Two members of a RAID1 array named `name` (superblock 1.2, data at 1 MiB) mirroring an ext4
// file system labelled `label`.
std::string make_raid1_members(const std::filesystem::path& work,
                               const std::filesystem::path& first,
                               const std::filesystem::path& second, const std::string& name,
                               const std::string& label, const DiskFiles& files);

// A physical volume of group `group` with the logical volume `volume` holding an ext4 file system,
// and a snapshot of it named `snapshot` unless that is empty.
std::string make_lvm_disk(const std::filesystem::path& work, const std::filesystem::path& image,
                          const std::string& group, const std::string& volume,
                          const std::string& label, const DiskFiles& files,
                          const std::string& snapshot = "");

// A LUKS volume (version 2, or 1) opened by `passphrase` holding an ext4 file system.
std::string make_luks2_disk(const std::filesystem::path& work, const std::filesystem::path& image,
                            const std::string& passphrase, const std::string& label,
                            const DiskFiles& files, int version = 2);

// An ext4 volume of 8 MiB holding `kept`; the files of `deleted` were written, synced and deleted
// through this machine's ext4 driver, so the journal keeps their inodes.
std::string make_ext4_with_deleted_file(const std::filesystem::path& work,
                                        const std::filesystem::path& image,
                                        const std::string& label, const DiskFiles& kept,
                                        const DiskFiles& deleted);

// A vfat volume labelled `label` holding `files` (top-level names).
std::string make_vfat_disk(const std::filesystem::path& image, const std::string& label,
                           const DiskFiles& files);

// An NTFS volume of 16 MiB labelled `label` holding `files`, written through ntfs-3g.
std::string make_ntfs_disk(const std::filesystem::path& work, const std::filesystem::path& image,
                           const std::string& label, const DiskFiles& files);

// Every regular file under folder (a drive letter, say) by its path below it, with its contents:
// what a volume made from DiskFiles shows, to compare whole.
std::map<std::string, std::string> files_under(const std::filesystem::path& folder);
std::map<std::string, std::string> files_of(const DiskFiles& files);

}  // namespace engine::testing
