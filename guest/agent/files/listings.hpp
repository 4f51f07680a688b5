// Entry records of listings and item status, and the Windows attribute text kept in an xattr.
#pragma once

#include <cstdint>

#include "guest/agent/core/frames.hpp"

namespace vellumd {

inline constexpr const char* kDosXattr = "user.kestrelvane.dos";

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

// Reads the attribute of a directory or regular file below parent; attrs empty and has_btime false
// when it holds none.
void read_dos_xattr(int parent_fd, const char* name, std::uint32_t mode, char (&attrs)[32], long long& btime,
                    bool& has_btime, bool mount_root = true);
// Parses the attribute text; exposed for the writer of the attribute.
void parse_dos_xattr(const char* text, char (&attrs)[32], long long& btime, bool& has_btime);
bool append_entry_fields(ReplyBuffer& buffer, const char* name, const char* entry_path, const EntryStatus& status,
                         int parent_fd, const char* name_below_parent);
// Status of name below dirfd without following links, birth time included when the kernel knows it.
int entry_status_at(int dirfd, const char* name, EntryStatus& status);

}  // namespace vellumd
