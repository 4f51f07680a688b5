// Readers of the guest agent's listing replies: one form record per line. The device tree of
// the utility VM (probeStorage) and the entries of a guest folder (listDirectoryDetailed).
// Replies are untrusted: numbers that do not parse read as 0 or absent, and entry paths with
// "." or ".." pieces, or that leave their folder, are not used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/text/text_helpers.hpp"
#include "qvproto/text_map.hpp"

namespace apps {

using GuestRecord = qvproto::TextMap;
// A record of a probeStorage reply.
using StorageNode = GuestRecord;

struct VolumeItem {
    std::string path;
    std::string fs_type;
    std::string label;
    std::uint64_t size = 0;
    bool operator==(const VolumeItem&) const = default;
};

struct DirEntry {
    std::string name;
    std::string path;
    std::string mtime;  // Unix seconds as the guest wrote them
    std::string type;
    std::optional<std::int32_t> error;
    std::uint64_t size = 0;
    bool is_dir = false;
    bool operator==(const DirEntry&) const = default;
};

// An entry the guest listed but could not read (its inode): a name with nothing known of it.
inline bool is_unreadable_entry(const DirEntry& entry) { return entry.type == "unreadable"; }

std::vector<GuestRecord> parse_guest_records(std::string_view body);
// A record's value, or the empty text.
std::string_view record_text(const GuestRecord& record, std::string_view key);

std::vector<const StorageNode*> collect_block_devices(std::span<const StorageNode> records);
std::vector<VolumeItem> find_block_device(std::span<const StorageNode> records,
                                          std::string_view device);
std::optional<std::string> partition_device_path(std::span<const StorageNode> records);
std::optional<std::string> find_windows_volume(std::span<const VolumeItem> volumes);
// The path of the device's own block device or partition that holds a file system.
std::optional<std::string> child_device_path(std::span<const StorageNode> records,
                                             std::string_view device);
// Apple volumes and nothing else (an EFI system partition aside).
bool only_apple_volumes(std::span<const VolumeItem> volumes);

bool is_side_metadata_name(std::string_view name);
std::vector<DirEntry> read_dir_entries(std::span<const GuestRecord> records, std::string_view dir);
// One page of a folder's listDirectoryDetailed reply, read line by line as parse_guest_records
// and read_dir_entries would, without a map per record: a folder of 100,000 comes in 25 pages.
struct ListingPage {
    struct Unreadable {
        std::string message;
        std::uint64_t error = 0;
    };
    std::vector<DirEntry> entries;
    std::uint64_t next_offset = 0;  // 0: the last page
    // The guest could not read the folder to its end; the page's entries are not to be used.
    std::optional<Unreadable> unreadable;
};
ListingPage read_listing_page(std::string_view body, std::string_view dir);
// The same, its entries put behind those of `entries` (the page's own stay empty): the pages of
// a large folder go straight where the whole folder's entries are kept.
ListingPage read_listing_page(std::string_view body, std::string_view dir,
                              std::vector<DirEntry>& entries);
std::vector<DirEntry> sorted_dir_entries(std::span<const GuestRecord> records,
                                         std::string_view dir);
// Folders first, then names lower-cased (full Unicode) in byte order; a stable order.
void sort_dir_entries(std::vector<DirEntry>& entries);
// The indices of the first `count` entries of that order, found without ordering the rest.
std::vector<std::uint32_t> first_dir_entries_in_order(const std::vector<DirEntry>& entries,
                                                      std::size_t count);
// The indices of the first `count` entries ordered by one number each (`keys`, by index), folders
// ahead, equal numbers in the order above; the names of the rest are never compared.
std::vector<std::uint32_t> first_dir_entries_by_key(const std::vector<DirEntry>& entries,
                                                    std::span<const std::uint64_t> keys,
                                                    std::size_t count);
// The positions of a few of `entries` put in that order; the names of the others are never lowered.
void order_as_folder(const std::vector<DirEntry>& entries, std::span<std::uint32_t> positions);
std::optional<DirEntry> take_dir_entry_by_name(std::vector<DirEntry> entries,
                                               std::string_view name);

}  // namespace apps
