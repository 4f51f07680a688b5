/*
 * Turns Windows paths into guest paths and answers what the guest holds there, sparing it repeated
 * questions. stat_item looks through the held stats, the missing names and the held folder
 * listings, and only then asks the guest; enough misses in one folder make it fetch that folder's
 * names. Each cache has its own lock, not held during a guest call. A lookup remembers
 * change_generation before it asks and stores its answer only while that number stands, so code
 * that changes an item calls note_change or note_file_written after the guest has done it.
 */
#include "engine/letters/guest_items.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <string_view>

#include "engine/letters/filetimes.hpp"
#include "engine/letters/guest_calls.hpp"
#include "engine/letters/item_status.hpp"
#include "engine/letters/winmeta.hpp"
#include "qvproto/guest_errno.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/try.hpp"
#include "qvproto/windows_names.hpp"

namespace letters {

namespace guest_errno = qvproto::guest_errno;
namespace {

constexpr auto kCacheLife = std::chrono::seconds(1);
constexpr std::size_t kCacheEntries = 64;
constexpr std::size_t kFolderEntries = 4;
// A bigger folder costs more to list than the questions it spares.
constexpr std::size_t kFolderNames = 16384;
constexpr int kMissesBeforeListing = 8;

// The records of a reply, each line one; a listing page's paging line is no record: the offset it
// names goes to next.
std::vector<qvproto::TextMap> records_of(const qvproto::GuestMessage& reply,
                                         std::optional<std::uint64_t>* next = nullptr) {
    std::vector<qvproto::TextMap> records;
    std::string_view text(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // Without `next` a paging line is not looked for and would be decoded as a record, so a
        // caller that reads pages has to pass it.
        if (auto offset = next != nullptr ? qvproto::listing_next_offset(line) : std::nullopt) {
            *next = *offset;
            continue;
        }
        records.push_back(qvproto::decode_form(line));
    }
    return records;
}

// The names of a names-only listing page, and where the next page starts: one pass over the
// text, without a map per record (a large folder's page holds thousands). False when a line is
// neither a name nor the paging line.
bool names_of(const qvproto::GuestMessage& reply, NameSet& names,
              std::optional<std::uint64_t>& next) {
    constexpr std::string_view kName = "name=";
    std::string_view text(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
    while (!text.empty()) {
        std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.empty()) continue;
        if (line.starts_with(kName)) {
            line.remove_prefix(kName.size());
            // The name has to be the first field, and ends at the first '&' or the line's end:
            // "name=a%20b&type=file" gives "a b".
            names.insert(qvproto::percent_decode(line.substr(0, line.find('&'))));
        } else if (auto offset = qvproto::listing_next_offset(line)) {
            next = *offset;
        } else {
            return false;
        }
    }
    return true;
}

// Makes room for one new entry about `path`: drops the old one, so a path is held once, and those
// past their life. Entries are appended, so when 64 are still left the first is the oldest and
// goes. The caller holds the cache's lock.
template <typename Entry>
void prune(std::vector<Entry>& cache, const std::string& path, Clock::time_point now) {
    std::erase_if(cache, [&](const Entry& e) { return e.path == path || now - e.at >= kCacheLife; });
    if (cache.size() > kCacheEntries - 1) cache.erase(cache.begin());
}

// parent_of and leaf_of as views into the path.
std::string_view folder_of(std::string_view path) {
    // "/Docs/a.txt" gives "/Docs"; "/a.txt" and a path with no slash give "/". The result is a
    // view into `path`, which must outlive it.
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos || slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the leaf.
std::string_view leaf_in(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Whether the fresh listing of `folder` holds `name`; none when no listing of it holds.
std::optional<bool> listed_name(LetterContext& letter, std::string_view folder, std::string_view name,
                                Clock::time_point now) {
    std::lock_guard guard(letter.folder_lock);
    for (const auto& entry : letter.folder_cache) {
        // A listing marked too_big has had its names cleared, so it must not answer: every name
        // would look missing.
        if (entry.path == folder && !entry.too_big && now - entry.at < kCacheLife) return entry.names.contains(name);
    }
    return std::nullopt;
}

// Names found missing in one folder, one after another within the caches' life, list the
// folder's names: files made there one after another then cost no question each whether their
// name is free. A few misses (a program looking for its settings file) never list a folder.
void list_after_misses(LetterContext& letter, const std::string& folder, std::uint64_t generation) {
    const auto asked = Clock::now();
    {
        std::lock_guard guard(letter.folder_lock);
        FolderMisses& misses = letter.folder_misses;
        // The span runs from the first miss and is not renewed by later ones. A miss in another
        // folder starts the count again, so one folder is counted at a time.
        if (misses.path != folder || asked - misses.since >= kCacheLife) misses = {folder, asked, 0};
        if (++misses.count < kMissesBeforeListing) return;
        misses = {};
        for (const auto& entry : letter.folder_cache) {
            if (entry.path == folder && asked - entry.at < kCacheLife) return;
        }
    }
    // Stamped with the time before the first page, so its age counts from the oldest thing it may
    // say.
    CachedFolder listed{folder, {}, asked, false};
    std::uint64_t offset = 0;
    for (;;) {
        // Names alone: the guest reads no status of each entry, and the answer stays small.
        auto reply = letter_guest_call(
            letter, qvproto::GuestOp::listDirectoryDetailed,
            {{"path", folder}, {"limit", "4096"}, {"offset", std::to_string(offset)}, {"details", "0"}});
        if (!reply) return;
        std::optional<std::uint64_t> next;
        // An unreadable line drops the whole listing, since a name left out would be taken for a
        // missing file.
        if (!names_of(*reply, listed.names, next)) return;
        // With full pages of 4096, four give 16384 names and pass; the fifth goes over. The entry
        // is kept without names, so further misses within its life do not list the folder again.
        if (listed.names.size() > kFolderNames) {
            listed.names.clear();
            listed.too_big = true;
            break;
        }
        // An offset that does not move forward would ask for the same pages for ever.
        if (!next || *next <= offset) break;
        offset = *next;
    }
    std::lock_guard guard(letter.folder_lock);
    // A change meanwhile may be missing from the listing.
    if (letter.change_generation.load() != generation) return;
    std::erase_if(letter.folder_cache,
                  [&](const CachedFolder& e) { return e.path == folder || Clock::now() - e.at >= kCacheLife; });
    if (letter.folder_cache.size() > kFolderEntries - 1) letter.folder_cache.erase(letter.folder_cache.begin());
    letter.folder_cache.push_back(std::move(listed));
}

}  // namespace

std::string trim_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string parent_of(const std::string& path) { return std::string(folder_of(path)); }

std::string leaf_of(const std::string& path) { return std::string(leaf_in(path)); }

std::optional<std::string> guest_path_of(const LetterContext& letter, std::string_view windows_path) {
    // Built in place: where each name begins, so ".." takes the last one off again.
    std::string path = letter.root;
    std::vector<std::size_t> starts;
    std::size_t start = 0;
    while (start <= windows_path.size()) {
        std::size_t end = windows_path.find('\\', start);
        if (end == std::string_view::npos) end = windows_path.size();
        std::string_view piece = windows_path.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        // The checks below run on the mapped name, since that is what the guest will read: a
        // Windows name that maps to ".." climbs as one.
        std::string name = qvproto::to_guest_name(piece);
        if (name.find('\0') != std::string::npos) return std::nullopt;
        if (name == ".") continue;
        if (name == "..") {
            // With "/data" as root, "\Docs\..\a.txt" grows to "/data/Docs", is cut back to length
            // 5 and ends as "/data/a.txt". With no name left to take off, ".." does nothing, which
            // keeps the path under the root.
            if (!starts.empty()) {
                path.resize(starts.back());
                starts.pop_back();
            }
            continue;
        }
        starts.push_back(path.size());
        path += '/';
        path += name;
    }
    return path;
}

std::optional<std::string> guest_child_name(std::string_view windows_name) {
    std::string name = qvproto::to_guest_name(windows_name);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
    return name;
}

// Reads the pages from the guest without using or filling the caches. An error on a later page
// fails the whole listing.
std::expected<std::vector<ListedEntry>, int> list_guest_folder(LetterContext& letter, const std::string& folder) {
    std::string base = trim_slashes(folder);
    // Both sides are trimmed so that a trailing slash does not hide the root, the one folder where
    // side names are left out.
    bool is_root = base == trim_slashes(letter.root);
    std::vector<ListedEntry> entries;
    std::uint64_t offset = 0;
    for (;;) {
        auto reply = letter_guest_call(letter, qvproto::GuestOp::listDirectoryDetailed,
                                       {{"path", folder}, {"limit", "4096"}, {"offset", std::to_string(offset)}});
        KV_TRY(reply);
        std::optional<std::uint64_t> next;
        for (const auto& record : records_of(*reply, &next)) {
            auto name = record.find(qvproto::listing::name);
            if (name == record.end()) continue;
            if (name->second == "." || name->second == "..") continue;
            if (is_root && is_side_name(name->second)) continue;
            auto type = record.find(qvproto::listing::type);
            // Left out here, as stat_item refuses these types with EACCES; a record without a type
            // is kept.
            if (type != record.end() && (type->second == "symlink" || type->second == "other")) continue;
            entries.push_back({name->second, stat_from_record(letter, fmt::format("{}/{}", base, name->second), record)});
        }
        if (!next || *next <= offset) return entries;
        offset = *next;
    }
}

// A held stat is looked at first and means the item is there, whatever the other caches say. False
// means only that the caches do not know the item as missing, not that it exists.
bool cached_as_missing(LetterContext& letter, const std::string& path) {
    if (is_side_path(letter, path)) return false;
    auto now = Clock::now();
    {
        std::lock_guard guard(letter.stat_lock);
        for (const auto& entry : letter.stat_cache) {
            if (entry.path == path && now - entry.at < kCacheLife) return false;
        }
    }
    {
        std::lock_guard guard(letter.missing_lock);
        for (const auto& entry : letter.missing_cache) {
            if (entry.path == path && now - entry.at < kCacheLife) return true;
        }
    }
    // An empty optional, when no listing is held, is not equal to false, so only a listing without
    // the name makes this true.
    return listed_name(letter, folder_of(path), leaf_in(path), now) == false;
}

std::expected<ItemStat, int> stat_item(LetterContext& letter, const std::string& path, bool fresh) {
    if (is_side_path(letter, path)) return std::unexpected(guest_errno::kENOENT);
    auto now = Clock::now();
    if (!fresh) {
        std::optional<ItemStat> cached;
        {
            std::lock_guard guard(letter.stat_lock);
            for (const auto& entry : letter.stat_cache) {
                if (entry.path == path && now - entry.at < kCacheLife) cached = entry.stat;
            }
        }
        if (cached) {
            overlay_windows_meta(letter, path, *cached);
            return *cached;
        }
        {
            std::lock_guard guard(letter.missing_lock);
            for (const auto& entry : letter.missing_cache) {
                if (entry.path == path && now - entry.at < kCacheLife)
                    return std::unexpected(guest_errno::kENOENT);
            }
        }
        if (listed_name(letter, folder_of(path), leaf_in(path), now) == false)
            return std::unexpected(guest_errno::kENOENT);
    }
    std::uint64_t generation = letter.change_generation.load();
    auto reply = letter_guest_call(letter, qvproto::GuestOp::statItem, {{"path", path}});
    if (!reply) {
        if (reply.error() == guest_errno::kENOENT) {
            {
                std::lock_guard guard(letter.missing_lock);
                // Checked under the cache's lock: note_change raises the number before it clears,
                // so a stale answer either sees the new number here or is stored in time to be
                // cleared.
                if (letter.change_generation.load() == generation) {
                    prune(letter.missing_cache, path, Clock::now());
                    letter.missing_cache.push_back({path, Clock::now()});
                }
            }
            // Only a lookup that may use the caches counts as a miss. The number read before the
            // question goes along, so a change since then also voids the listing.
            if (!fresh) list_after_misses(letter, parent_of(path), generation);
        }
        return std::unexpected(reply.error());
    }
    auto records = records_of(*reply);
    qvproto::TextMap record = records.empty() ? qvproto::TextMap{} : records.front();
    auto type = record.find(qvproto::listing::type);
    if (type != record.end() && (type->second == "symlink" || type->second == "other"))
        return std::unexpected(guest_errno::kEACCES);
    ItemStat stat = stat_from_record(letter, path, record);
    std::lock_guard guard(letter.stat_lock);
    // A stat overtaken by a change is still returned to this caller, but not held for the next.
    if (letter.change_generation.load() == generation) {
        prune(letter.stat_cache, path, Clock::now());
        letter.stat_cache.push_back({path, stat, Clock::now()});
    }
    return stat;
}

void note_change(LetterContext& letter) {
    // Raised before the caches are cleared: the other way round, a lookup could store an old
    // answer between the clearing and the raise, and it would stay for its whole life.
    letter.change_generation.fetch_add(1);
    {
        std::lock_guard guard(letter.stat_lock);
        letter.stat_cache.clear();
    }
    {
        std::lock_guard guard(letter.missing_lock);
        letter.missing_cache.clear();
    }
    {
        std::lock_guard guard(letter.folder_lock);
        letter.folder_cache.clear();
    }
    std::lock_guard guard(letter.free_lock);
    letter.free_space.at.reset();
}

void note_file_written(LetterContext& letter, const std::string& path, bool made) {
    letter.change_generation.fetch_add(1);
    const std::string_view folder = folder_of(path);
    {
        std::lock_guard guard(letter.stat_lock);
        std::erase_if(letter.stat_cache, [&](const CachedStat& e) { return e.path == path; });
        if (made) {
            // A new name changes its folder's write time, so the held folder stat is corrected
            // rather than dropped.
            const std::int64_t now = now_unix_secs();
            for (auto& entry : letter.stat_cache) {
                if (entry.path != folder) continue;
                entry.stat.changed_secs = now;
                entry.stat.written = filetime_of_secs(now);
            }
        }
    }
    {
        std::lock_guard guard(letter.missing_lock);
        // A write remakes the folders of a file removed behind the letter's back.
        std::erase_if(letter.missing_cache, [&](const CachedMissing& e) {
            // For "/r/a/b.txt" the entries "/r/a/b.txt" and "/r/a" go; "/r/a/b" stays, since the
            // character after it is '.' and not '/'.
            return e.path == path || (path.starts_with(e.path) && path[e.path.size()] == '/');
        });
    }
    {
        // A write makes its file when it is missing, so the name is there either way.
        std::lock_guard guard(letter.folder_lock);
        for (auto& entry : letter.folder_cache) {
            if (entry.path == folder) entry.names.emplace(leaf_in(path));
        }
    }
    std::lock_guard guard(letter.free_lock);
    letter.free_space.at.reset();
}

// Asks the guest each time, past the caches. 0 also stands for a failed call, an empty reply and a
// missing or unreadable size, so the result alone does not prove an empty file.
std::uint64_t item_size(LetterContext& letter, const std::string& path) {
    auto reply = letter_guest_call(letter, qvproto::GuestOp::statItem, {{"path", path}});
    if (!reply) return 0;
    auto records = records_of(*reply);
    if (records.empty()) return 0;
    auto size = records.front().find(qvproto::listing::size);
    return size == records.front().end() ? 0 : parse_unsigned(size->second).value_or(0);
}

FolderListing entry_names(const std::expected<std::vector<ListedEntry>, int>& listing) {
    KV_TRY(listing);
    std::vector<std::string> names;
    for (const auto& entry : *listing) names.push_back(entry.name);
    return names;
}

}  // namespace letters
