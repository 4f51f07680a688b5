// The names an open file has inside a folder, found from the handle and never by looking a name
// up again: a file shared with a guest is reachable there under each of them.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace qvwin {

// Relative to `folder`: the file's own name as the kernel keeps it for the handle and, when the
// file has more names, every other one in the folder's tree (no link followed, no other file
// system entered). Empty when the file lies on another file system than the folder; fails when
// the handle's name or the folder cannot be read.
std::expected<std::vector<std::string>, std::string> names_in_folder(int file, const std::string& folder);

}  // namespace qvwin
