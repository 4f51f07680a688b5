// The status of a folder's entry, and of many entries of one folder. In a large folder each costs
// a status read, most of it the system call's own entry: a second thread shares the reads where
// there are many.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellumd {

struct EntryStatus {
    std::uint32_t mode = 0;
    long long size = 0;
    long long mtime = 0;
    long long atime = 0;
    long long btime = 0;
    bool has_btime = false;
    // A mount point, or unknown: its attribute is read through an open below the parent, which
    // does not cross into the mounted volume.
    bool mount_root = true;
};

// Status of name below dirfd without following links, birth time included when the kernel knows it.
int entry_status_at(int dirfd, const char* name, EntryStatus& status);

struct StatusRead {
    const char* name = nullptr;  // one entry below the folder
    EntryStatus status;
    int error = 0;  // why the status could not be read; 0 when it was
};

// Reads the status of each entry below dirfd, as entry_status_at does, each into its own place.
void read_entry_statuses(int dirfd, StatusRead* entries, std::size_t count);

}  // namespace vellumd
