// Mount option texts: the word table that turns them into mount flags and file-system data,
// the normalisation under the access policy, and remounts with them.
#pragma once

#include <cstddef>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

struct DriveSession;

inline constexpr std::size_t kMountDataSize = 4096;

// Appends word to an option text, after a comma unless the text is empty; false when it would not fit.
bool append_option(char (&out)[kMountDataSize], std::size_t& used, const char* word);
// 0, or 36 when the file-system data would exceed 4095 characters.
int parse_mount_options(const char* text, unsigned long& flags, char (&data)[kMountDataSize]);
// Remounts the session's mount root with its stored options; read_only is 0 or MS_RDONLY.
int remount_session(const DriveSession& session, unsigned long read_only);
// 0, 12 or 36.
int normalize_mount_options(const char* text, char (&out)[kMountDataSize]);

}  // namespace vellumd
