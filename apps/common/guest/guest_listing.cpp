#include "apps/common/guest/guest_listing.hpp"

#include <algorithm>
#include <charconv>

#include "apps/common/text/text_helpers.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/utf8.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

std::optional<std::int32_t> read_signed32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

VolumeItem volume_item(const StorageNode& node) {
    VolumeItem item;
    item.path = record_text(node, "path");
    item.fs_type = record_text(node, "id_type");
    std::string_view utf8_label = record_text(node, "id_label_utf8");
    item.label = utf8_label.empty() ? record_text(node, "id_label") : utf8_label;
    item.size = read_unsigned(record_text(node, "size"));
    return item;
}

// The non-empty pieces of a path, none when one of them is "." or "..".
std::optional<std::vector<std::string_view>> clean_pieces(std::string_view path) {
    auto pieces = path_pieces_without_dots(path);
    if (pieces) std::erase(*pieces, std::string_view());
    return pieces;
}

// A guest path is used only when it names the entry inside the listed folder and has no "."
// or ".." pieces; otherwise the entry's path is made from the folder and the name.
bool path_names_entry(std::string_view path, std::string_view dir, std::string_view name) {
    auto path_pieces = clean_pieces(path);
    auto dir_pieces = clean_pieces(dir);
    if (!path_pieces || !dir_pieces || path.empty() || path.front() != '/') return false;
    dir_pieces->push_back(name);
    return *path_pieces == *dir_pieces;
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    path += '/';
    path += name;
    return path;
}

}  // namespace

std::vector<GuestRecord> parse_guest_records(std::string_view body) {
    std::string text = qvproto::utf8_lossy(body);
    std::vector<GuestRecord> records;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) records.push_back(qvproto::decode_form(line));
        start = next;
    }
    return records;
}

std::string_view record_text(const GuestRecord& record, std::string_view key) {
    auto it = record.find(key);
    return it == record.end() ? std::string_view() : std::string_view(it->second);
}

std::uint64_t read_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

std::vector<const StorageNode*> collect_block_devices(std::span<const StorageNode> records) {
    std::vector<const StorageNode*> blocks;
    for (const StorageNode& node : records) {
        if (record_text(node, "kind") == "block") blocks.push_back(&node);
    }
    return blocks;
}

std::vector<VolumeItem> find_block_device(std::span<const StorageNode> records,
                                          std::string_view device) {
    std::string_view name = device;
    while (name.starts_with("/dev/")) name.remove_prefix(5);
    std::vector<VolumeItem> items;
    for (const StorageNode* node : collect_block_devices(records)) {
        bool of_device =
            record_text(*node, "path") == device || record_text(*node, "parent") == name;
        if (of_device && !record_text(*node, "id_type").empty())
            items.push_back(volume_item(*node));
    }
    return items;
}

std::optional<std::string> partition_device_path(std::span<const StorageNode> records) {
    for (const StorageNode* node : collect_block_devices(records)) {
        if (record_text(*node, "class") == "disk" && record_text(*node, "name") == "nbd0")
            return std::string(record_text(*node, "path"));
    }
    return std::nullopt;
}

std::optional<std::string> find_windows_volume(std::span<const VolumeItem> volumes) {
    const VolumeItem* best = nullptr;
    for (const VolumeItem& v : volumes) {
        bool windows_type = v.fs_type == "exfat" || v.fs_type == "ntfs3" || v.fs_type == "vfat" ||
                            v.fs_type == "ntfs";
        if (!windows_type || ascii_iequals(v.label, "EFI")) continue;
        if (best == nullptr || v.size >= best->size) best = &v;
    }
    if (best == nullptr) return std::nullopt;
    return best->path;
}

bool is_side_metadata_name(std::string_view name) {
    return name == ".kestrelvane-winmeta" || name == ".kestrelvane-streams";
}

std::vector<DirEntry> read_dir_entries(std::span<const GuestRecord> records, std::string_view dir) {
    std::vector<DirEntry> entries;
    entries.reserve(records.size());
    for (const GuestRecord& record : records) {
        auto name_it = record.find("name");
        if (name_it == record.end()) continue;
        const std::string& name = name_it->second;
        if (name == "." || name == ".." || is_side_metadata_name(name)) continue;
        // One path component: a name holding a separator or NUL is not an entry of this folder.
        if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) continue;
        DirEntry entry;
        entry.name = name;
        auto path_it = record.find("path");
        bool usable_path = path_it != record.end() && !name.empty() &&
                           path_names_entry(path_it->second, dir, name);
        entry.path = usable_path ? path_it->second : join_path(dir, name);
        entry.mtime = record_text(record, "mtime");
        std::string_view kind = record_text(record, "kind");
        entry.is_dir = kind == "directory";
        auto type_it = record.find("type");
        entry.type =
            type_it != record.end() ? type_it->second : (entry.is_dir ? "directory" : "regular");
        if (auto error_it = record.find("error"); error_it != record.end())
            entry.error = read_signed32(error_it->second);
        entry.size = read_unsigned(record_text(record, "size"));
        entries.push_back(std::move(entry));
    }
    return entries;
}

void sort_dir_entries(std::vector<DirEntry>& entries) {
    // The positions are sorted and each entry then moved once: moving whole entries through
    // the sort's merges took longer than the comparisons in a folder of 100,000.
    std::vector<std::string> lower;
    lower.reserve(entries.size());
    for (const DirEntry& e : entries) lower.push_back(qvwin::unicode_lower(e.name));
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
        return lower[a] < lower[b];
    });
    std::vector<DirEntry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

std::vector<DirEntry> sorted_dir_entries(std::span<const GuestRecord> records,
                                         std::string_view dir) {
    std::vector<DirEntry> entries = read_dir_entries(records, dir);
    sort_dir_entries(entries);
    return entries;
}

std::optional<DirEntry> take_dir_entry_by_name(std::vector<DirEntry> entries,
                                               std::string_view name) {
    for (DirEntry& entry : entries) {
        if (entry.name == name && !entry.is_dir) return std::move(entry);
    }
    return std::nullopt;
}

}  // namespace apps
