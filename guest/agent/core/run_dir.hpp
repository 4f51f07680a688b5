// The run directory /run/kestrelvane and the small file utilities the agent shares.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

// Folders of named links to sessions' mount roots, one per session.
inline constexpr const char* kNamedLinkRoot = "/run/kestrelvane/name/";

int make_dirs(const char* path);
int write_text_file(const char* path, const char* text);
// Writes all of data, going on after short writes and interruptions: 0 or the errno (EIO when the
// file took nothing).
int write_fully(int fd, const void* data, std::size_t size);
int join_path(char (&output)[kPathSize], const char* directory, const char* name);
int remove_path_tree(const char* path);
// Opens a directory to descend into, or returns -1 with errno set to refuse it.
using DirectoryOpener = int (*)(int dirfd, const char* name, const struct stat& item);
// Removes name below dirfd, and for a directory everything in it, never following a link.
int remove_tree_with(int dirfd, const char* name, DirectoryOpener open_directory);
void base_name(const char* path, char (&output)[kPathSize]);

}  // namespace vellumd
