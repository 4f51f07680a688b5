// Guest paths of Windows names, folder listings and item status with their one-second caches.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/letters/letter_support.hpp"
#include "engine/letters/letter_context.hpp"

namespace letters {

struct ListedEntry {
    std::string name;
    ItemStat stat;
};

std::string trim_slashes(std::string text);
// The text before the last "/", or "/".
std::string parent_of(const std::string& path);
// The last name of a guest path.
std::string leaf_of(const std::string& path);
// "\Docs\a.txt" -> root/Docs/a.txt: each name mapped back from its Windows form first, then "."
// and ".." resolved (never above the root). None when a name maps to a NUL byte, which would cut
// the path short in the guest.
std::optional<std::string> guest_path_of(const LetterContext& letter, std::string_view windows_path);
// The guest name of one Windows name in a folder, or none for ".", ".." and names with a NUL byte.
std::optional<std::string> guest_child_name(std::string_view windows_name);
std::expected<std::vector<ListedEntry>, int> list_guest_folder(LetterContext& letter, const std::string& folder);
// `fresh` skips the caches (an exclusive create asks the guest itself).
std::expected<ItemStat, int> stat_item(LetterContext& letter, const std::string& path, bool fresh = false);
// Whether the caches alone say `path` is missing, without asking the guest.
bool cached_as_missing(LetterContext& letter, const std::string& path);
void note_change(LetterContext& letter);
// What one file's create (`made`) or write changed: that file, and a new name's folder, whose
// write time becomes now, as the guest's would; the rest of what is cached still holds.
void note_file_written(LetterContext& letter, const std::string& path, bool made);
std::uint64_t item_size(LetterContext& letter, const std::string& path);
// True when the listing failed or holds the name byte for byte.
// The entry names of a listing, for the core's clash test of case-only renames.
FolderListing entry_names(const std::expected<std::vector<ListedEntry>, int>& listing);

}  // namespace letters
