#include "apps/common/guest/guest_listing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <numeric>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "apps/common/base/in_place_order.hpp"
#include "apps/common/base/radix_sort.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/utf8.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

namespace probe_field = qvproto::probe;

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
    item.path = record_text(node, probe_field::path);
    item.fs_type = record_text(node, probe_field::id_type);
    std::string_view utf8_label = record_text(node, probe_field::id_label_utf8);
    item.label = utf8_label.empty() ? record_text(node, probe_field::id_label) : utf8_label;
    item.size = read_unsigned(record_text(node, probe_field::size));
    return item;
}

// The non-empty pieces of a path, none when one of them is "." or "..".
std::optional<std::vector<std::string_view>> clean_pieces(std::string_view path) {
    auto pieces = path_pieces_without_dots(path);
    if (pieces) std::erase(*pieces, std::string_view());
    return pieces;
}

// A folder path written the one way the guest writes it: rooted, no empty, "." or ".." pieces
// and no trailing separator. An entry's path in it is then the folder, "/" and the name.
bool plain_folder_path(std::string_view dir) {
    if (dir.size() < 2 || dir.front() != '/' || dir.back() == '/') return false;
    auto pieces = path_pieces_without_dots(dir.substr(1));
    return pieces && std::none_of(pieces->begin(), pieces->end(),
                                  [](std::string_view piece) { return piece.empty(); });
}

// A guest path is used only when it names the entry inside the listed folder and has no "."
// or ".." pieces; otherwise the entry's path is made from the folder and the name.
bool path_names_entry(std::string_view path, std::string_view dir, std::string_view name,
                      bool plain_dir) {
    // The usual case, decided without splitting either path.
    if (plain_dir && path.size() == dir.size() + 1 + name.size() && path.starts_with(dir) &&
        path[dir.size()] == '/' && path.ends_with(name))
        return true;
    auto path_pieces = clean_pieces(path);
    auto dir_pieces = clean_pieces(dir);
    if (!path_pieces || !dir_pieces || path.empty() || path.front() != '/') return false;
    dir_pieces->push_back(name);
    return *path_pieces == *dir_pieces;
}

// Made at its full length at once: a large folder's entries are little else.
std::string join_path(std::string_view dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
    path += '/';
    path += name;
    return path;
}

// The fields of a listing record an entry is made from; absent ones are empty.
struct ListingFields {
    std::optional<std::string_view> name, path, type, error;
    std::string_view mtime, kind, size;
};

// Whether a record names an entry of this folder.
bool names_folder_entry(const ListingFields& fields) {
    if (!fields.name) return false;
    const std::string_view name = *fields.name;
    if (name == "." || name == ".." || is_side_metadata_name(name)) return false;
    // One path component: a name holding a separator or NUL is not an entry of this folder.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The entry a record names, made where it is kept: a page's entries are written once, not
// made aside and moved. The record names an entry of this folder.
void put_dir_entry(const ListingFields& fields, std::string_view dir, bool plain_dir, DirEntry& entry) {
    const std::string_view name = *fields.name;
    entry.name = name;
    bool usable_path = fields.path && !name.empty() &&
                       path_names_entry(*fields.path, dir, name, plain_dir);
    entry.path = usable_path ? std::string(*fields.path) : join_path(dir, name);
    entry.mtime = fields.mtime;
    entry.is_dir = fields.kind == "directory";
    entry.type.assign(fields.type ? *fields.type : (entry.is_dir ? "directory" : "regular"));
    if (fields.error) entry.error = read_signed32(*fields.error);
    entry.size = read_unsigned(fields.size);
}

// The record's entry added to `entries`, unless it names none of this folder.
void add_dir_entry(const ListingFields& fields, std::string_view dir, bool plain_dir, std::vector<DirEntry>& entries) {
    if (names_folder_entry(fields)) put_dir_entry(fields, dir, plain_dir, entries.emplace_back());
}

std::optional<std::string_view> record_field(const GuestRecord& record, std::string_view key) {
    auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    return std::string_view(it->second);
}

// The keys of a listing page's records that are read; the others are passed over.
enum class ListingKey : std::size_t {
    Name,
    Path,
    Mtime,
    Kind,
    Type,
    Error,
    Size,
    Incomplete,
    Message,
    Count
};
constexpr auto kListingKeys = static_cast<std::size_t>(ListingKey::Count);
namespace listing_field = qvproto::listing;
constexpr std::array<std::string_view, kListingKeys> kListingKeyNames = {
    listing_field::name, listing_field::path,       listing_field::mtime,
    listing_field::kind, listing_field::type,       listing_field::error,
    listing_field::size, listing_field::incomplete, listing_field::message};

// The place of a read key among kListingKeyNames; none for a key passed over. Told by the key's
// length first: a page is read key by key, and most keys are passed over or found in one test.
std::optional<std::size_t> listing_key_place(std::string_view key) {
    const auto is = [key](ListingKey known) {
        return key == kListingKeyNames[static_cast<std::size_t>(known)];
    };
    const auto found = [](ListingKey known) { return std::optional<std::size_t>(static_cast<std::size_t>(known)); };
    switch (key.size()) {
        case 4:
            for (ListingKey known : {ListingKey::Name, ListingKey::Kind, ListingKey::Type,
                                     ListingKey::Size, ListingKey::Path})
                if (is(known)) return found(known);
            return std::nullopt;
        case 5:
            if (is(ListingKey::Mtime)) return found(ListingKey::Mtime);
            if (is(ListingKey::Error)) return found(ListingKey::Error);
            return std::nullopt;
        case 7:
            return is(ListingKey::Message) ? found(ListingKey::Message) : std::nullopt;
        case 10:
            return is(ListingKey::Incomplete) ? found(ListingKey::Incomplete) : std::nullopt;
        default:
            return std::nullopt;
    }
}

// One record line's read fields, each decoded only when it holds escapes: the line is valid
// UTF-8 already. A key given more than once keeps its last value, as in a decoded form.
class RecordLine {
  public:
    explicit RecordLine(std::string_view line) {
        std::string key_text;
        const char* const end = line.data() + line.size();
        for (const char* at = line.data(); at < end;) {
            // One pass over the piece finds its end and its first "=".
            const char* eq = nullptr;
            const char* piece_end = at;
            bool escaped_key = false;
            for (; piece_end < end && *piece_end != '&'; ++piece_end) {
                if (eq != nullptr) continue;
                if (*piece_end == '=') eq = piece_end;
                else if (*piece_end == '%') escaped_key = true;
            }
            const char* key_end = eq != nullptr ? eq : piece_end;
            std::string_view key(at, static_cast<std::size_t>(key_end - at));
            const char* value_at = eq != nullptr ? eq + 1 : nullptr;
            at = piece_end < end ? piece_end + 1 : end;
            if (key.empty() && value_at == nullptr) continue;
            if (escaped_key) {
                key_text = qvproto::percent_decode(key);
                key = key_text;
            }
            const auto place = listing_key_place(key);
            if (!place) continue;
            raw_[*place] = value_at == nullptr ? std::string_view()
                                               : std::string_view(value_at, static_cast<std::size_t>(piece_end - value_at));
        }
    }
    std::optional<std::string_view> get(ListingKey key) {
        const auto at = static_cast<std::size_t>(key);
        if (!raw_[at]) return std::nullopt;
        const std::string_view raw = *raw_[at];
        if (raw.find('%') == std::string_view::npos) return raw;
        decoded_[at] = qvproto::percent_decode(raw);
        return std::string_view(decoded_[at]);
    }
    std::string_view text(ListingKey key) { return get(key).value_or(std::string_view()); }

  private:
    std::array<std::optional<std::string_view>, kListingKeys> raw_;
    std::array<std::string, kListingKeys> decoded_;
};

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

std::vector<const StorageNode*> collect_block_devices(std::span<const StorageNode> records) {
    std::vector<const StorageNode*> blocks;
    for (const StorageNode& node : records) {
        if (record_text(node, probe_field::kind) == "block") blocks.push_back(&node);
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
            record_text(*node, probe_field::path) == device || record_text(*node, probe_field::parent) == name;
        if (of_device && !record_text(*node, probe_field::id_type).empty()) items.push_back(volume_item(*node));
    }
    return items;
}

std::optional<std::string> partition_device_path(std::span<const StorageNode> records) {
    for (const StorageNode* node : collect_block_devices(records)) {
        if (record_text(*node, probe_field::class_) == "disk" && record_text(*node, probe_field::name) == "nbd0")
            return std::string(record_text(*node, probe_field::path));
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
    const bool plain_dir = plain_folder_path(dir);
    for (const GuestRecord& record : records) {
        ListingFields fields{
            record_field(record, listing_field::name), record_field(record, listing_field::path),
            record_field(record, listing_field::type), record_field(record, listing_field::error),
            record_text(record, listing_field::mtime), record_text(record, listing_field::kind),
            record_text(record, listing_field::size)};
        add_dir_entry(fields, dir, plain_dir, entries);
    }
    return entries;
}

ListingPage read_listing_page(std::string_view body, std::string_view dir) {
    ListingPage page;
    ListingPage read = read_listing_page(body, dir, page.entries);
    read.entries = std::move(page.entries);
    return read;
}

ListingPage read_listing_page(std::string_view body, std::string_view dir,
                              std::vector<DirEntry>& entries) {
    // Most pages are valid UTF-8 already and are read where they lie.
    std::string repaired;
    if (qvproto::check_utf8(body)) {
        repaired = qvproto::utf8_lossy(body);
        body = repaired;
    }
    const bool plain_dir = plain_folder_path(dir);
    ListingPage page;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(start, end - start);
        if (end < body.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = next;
        if (line.empty()) continue;
        if (auto offset = qvproto::listing_next_offset(line)) {
            page.next_offset = *offset;
            continue;
        }
        RecordLine record(line);
        if (record.text(ListingKey::Incomplete) == "1") {
            page.unreadable =
                ListingPage::Unreadable{std::string(record.text(ListingKey::Message)),
                                        read_unsigned(record.text(ListingKey::Error))};
            return page;
        }
        ListingFields fields{record.get(ListingKey::Name), record.get(ListingKey::Path),
                           record.get(ListingKey::Type), record.get(ListingKey::Error),
                           record.text(ListingKey::Mtime), record.text(ListingKey::Kind),
                           record.text(ListingKey::Size)};
        add_dir_entry(fields, dir, plain_dir, entries);
    }
    return page;
}

namespace {

// The folder order as a strict order of positions; equal names keep their positions' order.
class FolderOrder {
  public:
    // Compares the entries at `only` alone: the names of the others are never lowered.
    FolderOrder(const std::vector<DirEntry>& entries, std::span<const std::uint32_t> only)
        : entries_(entries), lower_(entries.size()) {
        for (std::uint32_t i : only) lower_[i] = qvwin::unicode_lower(entries[i].name);
    }
    // As large as the folder: the sorts take it by reference.
    FolderOrder(const FolderOrder&) = delete;
    FolderOrder& operator=(const FolderOrder&) = delete;
    bool operator()(std::uint32_t a, std::uint32_t b) const {
        if (entries_[a].is_dir != entries_[b].is_dir) return entries_[a].is_dir;
        if (int c = lower_[a].compare(lower_[b]); c != 0) return c < 0;
        return a < b;
    }

  private:
    const std::vector<DirEntry>& entries_;
    std::vector<std::string> lower_;
};

// A name's place in the folder order as two numbers: the first sixteen bytes of its lowered
// text, zero-padded, most significant first. Names that differ there compare as these numbers do.
struct FolderKey {
    std::uint64_t lead = 0;
    std::uint64_t next = 0;
    std::uint32_t index = 0;
    // Longer than sixteen bytes or holding a zero byte: equal numbers may still differ.
    bool long_text = false;
    bool folder = false;
};

FolderKey folder_key(const DirEntry& entry, std::uint32_t index) {
    const std::string_view name = entry.name;
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Only names beyond ASCII need the whole lowering; the others lower byte by byte in place.
    const std::string lowered = ascii ? std::string() : qvwin::unicode_lower(name);
    const std::string_view text = ascii ? name : std::string_view(lowered);
    const auto word = [&](std::size_t from) {
        std::uint64_t value = 0;
        for (std::size_t i = from; i < from + 8; ++i) {
            unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : 0U;
            if (ascii && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
            value = value << 8 | c;
        }
        return value;
    };
    return {word(0), word(8), index, text.size() > 16 || text.find('\0') != std::string_view::npos,
            entry.is_dir};
}

// Keys alike in their numbers of which one needs its whole name: put in order by the whole
// lowered names, equal names in their listed order.
void order_alike_keys(const std::vector<DirEntry>& entries, std::span<FolderKey> sorted) {
    std::vector<std::pair<std::string, std::uint32_t>> tied;
    reorder_alike_runs(sorted, [&](std::span<FolderKey> run) {
        tied.clear();
        for (const FolderKey& key : run) tied.emplace_back(qvwin::unicode_lower(entries[key.index].name), key.index);
        std::sort(tied.begin(), tied.end());
        for (std::size_t i = 0; i < run.size(); ++i) run[i].index = tied[i].second;
    });
}

// The positions of the entries in the folder order: folders first, then by lowered name, equal
// names in their listed order. Sorted by the names' bytes instead of by comparisons, which in a
// folder of 300,000 each read two names far apart in memory.
std::vector<std::uint32_t> folder_order(const std::vector<DirEntry>& entries) {
    std::vector<FolderKey> keys(entries.size());
    std::size_t folders = 0;
    for (const DirEntry& entry : entries) folders += entry.is_dir ? 1 : 0;
    std::size_t next_folder = 0;
    std::size_t next_file = folders;
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys[entries[i].is_dir ? next_folder++ : next_file++] = folder_key(entries[i], static_cast<std::uint32_t>(i));
    std::vector<FolderKey> buffer;
    for (std::span<FolderKey> part : {std::span(keys).first(folders), std::span(keys).subspan(folders)}) {
        radix_sort(part, buffer, [](const FolderKey& k) { return k.next; });
        radix_sort(part, buffer, [](const FolderKey& k) { return k.lead; });
        order_alike_keys(entries, part);
    }
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const FolderKey& key : keys) order.push_back(key.index);
    return order;
}

}  // namespace

void sort_dir_entries(std::vector<DirEntry>& entries) {
    // The positions are sorted and each entry then moved once, where it stands: moving whole
    // entries through a sort took longer than ordering them, and a sorted copy would be as
    // large as the folder again.
    apply_order(entries, folder_order(entries));
}

std::vector<std::uint32_t> first_dir_entries_in_order(const std::vector<DirEntry>& entries,
                                                      std::size_t count) {
    count = std::min(count, entries.size());
    if (count == 0) return {};
    // Chosen by the names' first bytes as numbers: lowering and comparing every name of a
    // folder of 300,000 came between its listing and its first rows.
    std::vector<FolderKey> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.push_back(folder_key(entries[i], static_cast<std::uint32_t>(i)));
    const auto ahead = [](const FolderKey& a, const FolderKey& b) {
        if (a.folder != b.folder) return a.folder;
        return a.lead != b.lead ? a.lead < b.lead : a.next < b.next;
    };
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(count - 1), keys.end(), ahead);
    // The first `count` are among the keys not behind the count-th, however many share its
    // numbers; only those are put in the whole order.
    const FolderKey last = keys[count - 1];
    std::erase_if(keys, [&](const FolderKey& key) { return ahead(last, key); });
    if (keys.size() > 4 * count) {
        // Many names alike in those bytes: only they are lowered, and only the first ordered.
        std::vector<std::uint32_t> alike;
        alike.reserve(keys.size());
        for (const FolderKey& key : keys) alike.push_back(key.index);
        const FolderOrder before(entries, alike);
        std::partial_sort(alike.begin(), alike.begin() + static_cast<std::ptrdiff_t>(count), alike.end(),
                          std::cref(before));
        alike.resize(count);
        return alike;
    }
    std::sort(keys.begin(), keys.end(), [&](const FolderKey& a, const FolderKey& b) {
        if (ahead(a, b) || ahead(b, a)) return ahead(a, b);
        return a.index < b.index;
    });
    const auto files = std::find_if(keys.begin(), keys.end(), [](const FolderKey& key) { return !key.folder; });
    order_alike_keys(entries, std::span(keys.begin(), files));
    order_alike_keys(entries, std::span(files, keys.end()));
    std::vector<std::uint32_t> order;
    order.reserve(count);
    for (std::size_t i = 0; i < count; ++i) order.push_back(keys[i].index);
    return order;
}

std::vector<std::uint32_t> first_dir_entries_by_key(const std::vector<DirEntry>& entries,
                                                    std::span<const std::uint64_t> keys,
                                                    std::size_t count) {
    count = std::min(count, entries.size());
    if (count == 0) return {};
    // Chosen among the keys laid side by side: reaching into the entries for each comparison
    // missed the cache on nearly every one in a folder of 300,000, between its listing and its
    // first rows.
    struct ValueKey {
        std::uint64_t key = 0;
        std::uint32_t index = 0;
        bool file = false;
    };
    std::vector<ValueKey> held;
    held.reserve(entries.size());
    for (std::uint32_t i = 0; i < entries.size(); ++i) held.push_back({keys[i], i, !entries[i].is_dir});
    const auto ahead = [](const ValueKey& a, const ValueKey& b) {
        if (a.file != b.file) return b.file;
        return a.key < b.key;
    };
    std::nth_element(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count - 1), held.end(), ahead);
    // The first `count` are among the entries not behind the count-th, however many tie with it;
    // only those are put in the folder order.
    const ValueKey last = held[count - 1];
    std::erase_if(held, [&](const ValueKey& key) { return ahead(last, key); });
    std::vector<std::uint32_t> candidates;
    candidates.reserve(held.size());
    for (const ValueKey& key : held) candidates.push_back(key.index);
    const FolderOrder before(entries, candidates);
    std::partial_sort(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count), held.end(),
                      [&](const ValueKey& a, const ValueKey& b) {
                          if (ahead(a, b) || ahead(b, a)) return ahead(a, b);
                          return before(a.index, b.index);
                      });
    candidates.resize(count);
    for (std::size_t i = 0; i < count; ++i) candidates[i] = held[i].index;
    return candidates;
}

void order_as_folder(const std::vector<DirEntry>& entries, std::span<std::uint32_t> positions) {
    // Files behind folders, then the lowered names, then the positions: the folder order.
    std::vector<std::tuple<bool, std::string, std::uint32_t>> keyed;
    keyed.reserve(positions.size());
    for (std::uint32_t i : positions)
        keyed.emplace_back(!entries[i].is_dir, qvwin::unicode_lower(entries[i].name), i);
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < keyed.size(); ++i) positions[i] = std::get<2>(keyed[i]);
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

std::optional<std::string> child_device_path(std::span<const StorageNode> records,
                                             std::string_view device) {
    for (const StorageNode* node : collect_block_devices(records)) {
        std::string_view path = record_text(*node, probe_field::path);
        bool of_device = path == device ||
                         (path.starts_with(device) && path.substr(device.size()).starts_with("p"));
        if (of_device && !record_text(*node, probe_field::id_type).empty()) return std::string(path);
    }
    return std::nullopt;
}

bool only_apple_volumes(std::span<const VolumeItem> volumes) {
    bool any = false;
    for (const VolumeItem& v : volumes) {
        bool efi = v.fs_type == "vfat" && ascii_iequals(v.label, "EFI");
        if (efi) continue;
        any = true;
        if (v.fs_type != "apfs" && v.fs_type != "hfsplus") return false;
    }
    return any;
}

}  // namespace apps
