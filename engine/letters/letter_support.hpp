// Small routines the drive letters lean on: case-only renames through a temporary path,
// where named streams lie, the text forms of an item's extra values and metadata keys, and names
// compared without ASCII case.
// None keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvproto/guest_client.hpp"

namespace letters {

// The entry names of a guest folder, or the failing guest call's code.
using FolderListing = std::expected<std::vector<std::string>, std::int32_t>;
// A guest reply, or the guest's error number (-1: no answer).
using LetterCallResult = std::expected<qvproto::GuestMessage, std::int32_t>;
using LetterPairs = std::vector<std::pair<std::string, std::string>>;
// Sends one guest operation for the letter with these pairs and waits for its answer.
using LetterGuestCall = std::function<LetterCallResult(std::uint16_t op, const LetterPairs& pairs)>;

// A failed listing counts as holding the name, so no rename may replace what it cannot see.
bool listing_has_name(FolderListing listing, std::string_view name);
// "{current}.qv-rename-{process id}-{serial}": in the item's own folder.
std::string rename_temporary_path(std::string_view current, std::uint32_t process_id, std::uint32_t serial);
// A case-only rename: moved to a temporary name that no item has (a killed rename's is passed
// over, never replaced), then to the new name, which it never replaces either. When the second
// step fails the item is moved back under its old name and the second step's code is returned.
LetterCallResult case_only_move(const LetterGuestCall& call, const std::string& current, const std::string& new_path,
                                std::uint32_t process_id);
// (stream name, base + "/" + stored name), in key order.
std::vector<std::pair<std::string, std::string>> stream_file_paths(const std::map<std::string, std::string>& streams,
                                                                   std::string_view base);
// "{hex of the key}={value}", in key order.
std::vector<std::string> hex_key_items(const std::map<std::string, std::string>& values);
// Two lower-case digits a byte.
std::string hex_text(std::string_view bytes);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Copies of the keys that begin with the prefix, in the table's own order.
template <typename Table>
std::vector<std::string> keys_with_prefix(const Table& table, std::string_view prefix) {
    std::vector<std::string> keys;
    for (const auto& entry : table)
        if (std::string_view(entry.first).starts_with(prefix)) keys.push_back(entry.first);
    return keys;
}

}  // namespace letters
