// Entry records of listings and item status, and the Windows attribute text kept in an xattr.
#pragma once

#include <cstdint>

#include "guest/agent/core/frames.hpp"
#include "guest/agent/files/entry_statuses.hpp"

namespace vellumd {

inline constexpr const char* kDosXattr = "user.kestrelvane.dos";

// Reads the attribute of a directory or regular file below parent; attrs empty and has_btime false
// when it holds none.
void read_dos_xattr(int parent_fd, const char* name, std::uint32_t mode, char (&attrs)[32], long long& btime,
                    bool& has_btime, bool mount_root = true);
// Parses the attribute text; exposed for the writer of the attribute.
void parse_dos_xattr(const char* text, char (&attrs)[32], long long& btime, bool& has_btime);
bool append_entry_fields(ReplyBuffer& buffer, const char* name, const char* entry_path, const EntryStatus& status,
                         int parent_fd, const char* name_below_parent, bool with_identity = false);

}  // namespace vellumd
