/*
 * Holds a table of Windows metadata records for each letter, keyed by path below the letter's
 * root, and mirrors it to one text file through guest calls. The first use loads the file; later
 * calls change the table under meta_lock and mark it dirty, and the flush thread writes it out
 * after a quiet spell. Stream contents lie in store files of their own, and a record holds just
 * their names. Guest calls are made without meta_lock held, so threads that need the table do not
 * wait for the guest.
 */
#include "engine/letters/winmeta.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "engine/letters/filetimes.hpp"
#include "engine/letters/guest_calls.hpp"
#include "engine/letters/letter_support.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/guest_errno.hpp"

namespace letters {

namespace guest_errno = qvproto::guest_errno;
namespace {

// A reply shorter than this ends the load, so the piece size also serves as the end-of-file test.
constexpr std::uint64_t kMetaReadPiece = 65536;
// Exactly 32 pieces of 65536 bytes, so a run of full pieces lands on the cap itself.
constexpr std::uint64_t kReadCap = 0x200000;  // 2 MiB
constexpr auto kSaveDelay = std::chrono::seconds(2);
// Bounds the sleep over an unchanged table: the removing flag is looked at again after this time
// even if nothing notifies.
constexpr auto kIdleWait = std::chrono::seconds(5);

// Reads a whole decimal number or gives 0: a missing key, empty text, trailing characters and
// overflow all end there. "+12" gives 12, "12x" gives 0, and "4294967296" gives 0 for a 32-bit T.
template <typename T>
T number_of(const qvproto::TextMap& record, std::string_view key) {
    auto it = record.find(key);
    if (it == record.end()) return 0;
    std::string_view text = it->second;
    // from_chars accepts no leading plus sign.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    T value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// True for empty text as well, so a caller that needs content tests for that itself.
bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Turns each pair of digits into one byte, so "4a6F" becomes "Jo". Odd length or another character
// gives nullopt, while empty input gives an empty string.
std::optional<std::string> hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0 || !is_hex(hex)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        out.push_back(static_cast<char>(value));
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >>
        // 4 is 14, so three. A continuation byte in lead position, such as 0x80, matches no case
        // and gives 0.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Must come before the inner loop, which reads up to text[i + n - 1].
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// Lies inside the streams folder, so save_winmeta has to create that folder before it writes here.
std::string saving_path(const LetterContext& letter) { return streams_dir_path(letter) + "/winmeta.saving"; }

}  // namespace

std::string winmeta_path(const LetterContext& letter) { return fmt::format("{}/{}", letter.root, kWinmetaName); }
std::string streams_dir_path(const LetterContext& letter) { return fmt::format("{}/{}", letter.root, kStreamsName); }

bool is_side_name(std::string_view name) {
    return equals_ignoring_ascii_case(name, kWinmetaName) || equals_ignoring_ascii_case(name, kStreamsName);
}

// The root must match exactly, and just the first name below it is compared without regard to
// case. With root "/srv/a", "/srv/a/.KESTRELVANE-streams/x" is a side path; "/srv/ab" is not,
// because a slash must follow the root.
bool is_side_path(const LetterContext& letter, const std::string& path) {
    const std::size_t root = letter.root.size();
    if (path.size() <= root + 1 || path.compare(0, root, letter.root) != 0 || path[root] != '/') return false;
    std::string_view rest(path);
    rest.remove_prefix(root + 1);
    return is_side_name(rest.substr(0, rest.find('/')));
}

// Builds the key used in the records: with root "/srv/a", "/srv/a/docs/b.txt" gives "docs/b.txt".
// The root itself, paths outside it and the side entries give nullopt, and callers then leave the
// table alone.
std::optional<std::string> relative_path_of(const LetterContext& letter, const std::string& path) {
    if (path.size() <= letter.root.size() || path.compare(0, letter.root.size(), letter.root) != 0 ||
        path[letter.root.size()] != '/') {
        return std::nullopt;
    }
    if (is_side_path(letter, path)) return std::nullopt;
    std::string relative = path.substr(letter.root.size());
    // If only slashes are left, the search gives npos, the erase empties the string and the next
    // line refuses it.
    relative.erase(0, relative.find_first_not_of('/'));
    if (relative.empty()) return std::nullopt;
    return relative;
}

std::string winmeta_text(const std::map<std::string, WinMeta>& records) {
    std::string text;
    for (const auto& [path, meta] : records) {
        qvproto::TextMap form{{"a", std::to_string(meta.accessed)}, {"c", std::to_string(meta.created)},
                              {"d", std::to_string(meta.attributes)}, {"h", meta.has_windows_meta ? "1" : "0"},
                              {"p", path}, {"s", std::to_string(meta.size)}, {"u", std::to_string(meta.stamp)},
                              {"w", std::to_string(meta.written)}};
        // parse_winmeta splits this list at commas and each item at its first '='; names written
        // as hex can contain neither.
        if (!meta.streams.empty()) form["x"] = fmt::format("{}", fmt::join(hex_key_items(meta.streams), ","));
        text += qvproto::encode_form(form);
        text += '\n';
    }
    return text;
}

// Skips what it cannot use instead of failing, so one bad line costs one record. An "x" value of
// "4a6f=00ff,zz=1" yields the single stream "Jo" with store "00ff", as "zz" is not hex.
std::map<std::string, WinMeta> parse_winmeta(std::string_view text) {
    std::map<std::string, WinMeta> records;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // For a last line without a newline this is one past the size, which ends the loop.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        qvproto::TextMap record = qvproto::decode_form(line);
        auto p = record.find("p");
        // The first record of a path wins; later duplicates are ignored.
        if (p == record.end() || p->second.empty() || records.count(p->second) != 0) continue;
        WinMeta meta;
        auto h = record.find("h");
        // A record without "h" counts as having Windows metadata; only an explicit "0" turns it
        // off.
        meta.has_windows_meta = h == record.end() || h->second != "0";
        meta.created = number_of<std::uint64_t>(record, "c");
        meta.accessed = number_of<std::uint64_t>(record, "a");
        meta.written = number_of<std::uint64_t>(record, "w");
        meta.size = number_of<std::uint64_t>(record, "s");
        meta.stamp = number_of<std::int64_t>(record, "u");
        meta.attributes = number_of<std::uint32_t>(record, "d");
        if (auto x = record.find("x"); x != record.end()) {
            std::string_view pieces = x->second;
            while (!pieces.empty()) {
                std::size_t comma = pieces.find(',');
                std::string_view piece = pieces.substr(0, comma);
                pieces = comma == std::string_view::npos ? std::string_view{} : pieces.substr(comma + 1);
                std::size_t eq = piece.find('=');
                if (eq == std::string_view::npos) continue;
                auto name = hex_decode(piece.substr(0, eq));
                std::string_view store = piece.substr(eq + 1);
                // The store is later joined to the streams folder as a file name, so it may hold
                // hex digits alone: no slash and no dots.
                if (!name || !valid_utf8(*name) || store.empty() || !is_hex(store)) continue;
                meta.streams[*name] = std::string(store);
            }
        }
        records.emplace(p->second, std::move(meta));
    }
    return records;
}

// Threads arriving during the first load wait until it has finished. Call it without meta_lock
// held, because load_winmeta takes that lock itself.
void ensure_winmeta_loaded(LetterContext& letter) {
    std::call_once(letter.meta_loaded, [&letter] { load_winmeta(letter); });
}

// Only "not found" means an empty table; any other failure keeps the letter from saving, so
// a passing fault cannot replace the file with a partial table. A file over the cap is read only
// that far and counts as unreadable too: saving would cut it to what was read.
void load_winmeta(LetterContext& letter) {
    std::string buffer;
    std::uint64_t offset = 0;
    bool unreadable = false;
    bool over_cap = false;
    auto read_piece = [&](std::uint64_t length) {
        return letter_guest_call(letter, qvproto::GuestOp::readFile,
                                 {{"path", winmeta_path(letter)}, {"offset", std::to_string(offset)},
                                  {"length", std::to_string(length)}});
    };
    for (;;) {
        if (offset >= kReadCap) {
            // Asks for one byte past the cap to tell a file of exactly 2 MiB, which is complete
            // and may be saved, from a longer one.
            auto beyond = read_piece(1);
            over_cap = beyond && !beyond->body.empty();
            unreadable = over_cap || (!beyond && beyond.error() != guest_errno::kENOENT);
            break;
        }
        auto reply = read_piece(std::min(kMetaReadPiece, kReadCap - offset));
        if (!reply) {
            // Pieces read before the failure are still parsed below, so lookups can use them while
            // the flag holds back saving.
            unreadable = reply.error() != guest_errno::kENOENT;
            break;
        }
        buffer.append(reply->body.begin(), reply->body.end());
        offset += reply->body.size();
        if (reply->body.size() < kMetaReadPiece) break;
    }
    // A line cut at the cap could name another item than the one it was written for.
    if (over_cap) {
        std::size_t last_line_end = buffer.rfind('\n');
        buffer.resize(last_line_end == std::string::npos ? 0 : last_line_end + 1);
    }
    std::lock_guard guard(letter.meta_lock);
    letter.meta.unreadable = unreadable;
    if (over_cap) {
        letter_log(letter, "the metadata file is larger than 2 MiB; Windows metadata of this letter is not saved");
    } else if (unreadable) {
        letter_log(letter, "the metadata file cannot be read; Windows metadata of this letter is not saved");
    }
    if (!buffer.empty()) letter.meta.records = parse_winmeta(buffer);
}

// Turns the table into text under the lock, then writes that text with the lock released.
void save_winmeta(LetterContext& letter) {
    if (letter.read_only) return;
    ensure_winmeta_loaded(letter);
    std::string text;
    bool remove = false;
    {
        std::lock_guard guard(letter.meta_lock);
        // A table that is never saved is not left dirty either: failures are not retried.
        if (!letter.meta.dirty) return;
        // Cleared before the write, so a change made while it runs sets the flag again and gets a
        // save of its own. Clearing it afterwards would lose that change.
        letter.meta.dirty = false;
        if (letter.meta.unreadable) return;
        // An empty table deletes the file, which a later load reads as an empty table again.
        remove = letter.meta.records.empty();
        if (!remove) text = winmeta_text(letter.meta.records);
    }
    if (remove) {
        letter_guest_call(letter, qvproto::GuestOp::deleteItem, {{"path", winmeta_path(letter)}, {"recursive", "0"}});
        return;
    }
    // Written aside and moved into place, so a save that fails half way leaves the old file.
    auto made = letter_guest_call(letter, qvproto::GuestOp::createDirectory,
                                  {{"path", streams_dir_path(letter)}, {"recursive", "1"}});
    if (!made && made.error() != guest_errno::kEEXIST) return;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!write_file_pieces(letter, saving_path(letter), 0, bytes, true)) return;
    letter_guest_call(letter, qvproto::GuestOp::moveItem,
                      {{"source", saving_path(letter)}, {"destination", winmeta_path(letter)}});
}

// Each call restarts the save delay, so a burst of changes ends in one save. The notification
// takes the flush thread out of its idle wait, so that it starts to count the delay.
void mark_meta_changed(LetterContext& letter) {
    letter.meta.dirty = true;
    letter.meta.changed_at = Clock::now();
    letter.meta_changed.notify_all();
}

// Refreshes a record that already exists; an item without one gets none from being written.
void note_written_meta(LetterContext& letter, const std::string& path, const ItemState& state) {
    ensure_winmeta_loaded(letter);
    std::lock_guard guard(letter.meta_lock);
    if (letter.meta.records.empty()) return;
    auto relative = relative_path_of(letter, path);
    if (!relative) return;
    auto it = letter.meta.records.find(*relative);
    if (it == letter.meta.records.end()) return;
    WinMeta& meta = it->second;
    meta.written = state.written;
    meta.size = state.size;
    // Keeps just the bits of the mask, so attrs 0x31 is stored as 0x21. Without attributes in the
    // state, 0x20 is stored.
    meta.attributes = state.has_attrs != 0 ? (state.attrs & 0x27) : 0x20;
    // The later of the two times, so a local clock that runs behind cannot put the stamp before
    // the item's own change time.
    meta.stamp = std::max(state.changed_secs, now_unix_secs());
    mark_meta_changed(letter);
}

// Moves the item's record and those below it to new keys: renaming "docs" to "old" turns
// "docs/a.txt" into "old/a.txt". The slash in the prefix keeps "docs2" out. Store names travel
// inside the records, so no stream file has to move.
void rename_item_meta(LetterContext& letter, const std::string& from, const std::string& to) {
    ensure_winmeta_loaded(letter);
    auto old_path = relative_path_of(letter, from);
    auto new_path = relative_path_of(letter, to);
    if (!old_path || !new_path || *old_path == *new_path) return;
    std::lock_guard guard(letter.meta_lock);
    auto& records = letter.meta.records;
    bool moved = false;
    if (auto it = records.find(*old_path); it != records.end()) {
        WinMeta meta = std::move(it->second);
        records.erase(it);
        // Replaces a record the target path already had.
        records[*new_path] = std::move(meta);
        moved = true;
    }
    std::string prefix = *old_path + "/";
    // Records are taken out in one pass and put back in a second, so a new key cannot overwrite an
    // old one still waiting to move.
    std::vector<std::pair<std::string, WinMeta>> below;
    for (const auto& key : keys_with_prefix(records, prefix)) {
        auto node = records.extract(key);
        below.emplace_back(fmt::format("{}/{}", *new_path, key.substr(prefix.size())), std::move(node.mapped()));
    }
    for (auto& [path, meta] : below) records[path] = std::move(meta);
    if (moved || !below.empty()) mark_meta_changed(letter);
}

// The records below a deleted folder go with it.
void forget_item_meta(LetterContext& letter, const std::string& path) {
    ensure_winmeta_loaded(letter);
    auto relative = relative_path_of(letter, path);
    if (!relative) return;
    // Collected under the lock and deleted after it is released.
    std::vector<std::string> stores;
    {
        std::lock_guard guard(letter.meta_lock);
        auto& records = letter.meta.records;
        bool changed = false;
        // Returns the iterator after the erased one, since the erased one can no longer be
        // advanced.
        auto drop = [&](std::map<std::string, WinMeta>::iterator it) {
            for (const auto& [name, store] : it->second.streams) stores.push_back(store);
            changed = true;
            return records.erase(it);
        };
        if (auto it = records.find(*relative); it != records.end()) drop(it);
        std::string prefix = *relative + "/";
        // Keys that share a prefix are neighbours in the sorted map, so the walk can stop at the
        // first one without it.
        for (auto it = records.lower_bound(prefix); it != records.end() && it->first.starts_with(prefix);) it = drop(it);
        if (changed) mark_meta_changed(letter);
    }
    for (const auto& store : stores) {
        letter_guest_call(letter, qvproto::GuestOp::deleteItem,
                          {{"path", fmt::format("{}/{}", streams_dir_path(letter), store)}, {"recursive", "0"}});
    }
}

// Creates the empty store file first and records it only once that succeeded, so a failure on the
// way adds no stream to the table.
std::expected<std::string, int> create_stream_store(LetterContext& letter, const std::string& path,
                                                    const std::string& stream) {
    ensure_winmeta_loaded(letter);
    auto relative = relative_path_of(letter, path);
    if (!relative) return std::unexpected(guest_errno::kEACCES);
    std::uint64_t now = std::max(now_filetime(), kUnixEpochFiletime);
    // The time is part of the hashed text, so making the same stream again later hashes different
    // text. Padding gives at least 16 digits: a hash of 255 becomes 00000000000000ff, which passes
    // the parser's hex test.
    std::string store = fmt::format("{:016x}", letter_hash(fmt::format("{}:{}:{}", *relative, stream, now)));
    auto made = letter_guest_call(letter, qvproto::GuestOp::createDirectory,
                                  {{"path", streams_dir_path(letter)}, {"recursive", "1"}});
    if (!made && made.error() != guest_errno::kEEXIST) return std::unexpected(made.error());
    std::string store_path = fmt::format("{}/{}", streams_dir_path(letter), store);
    if (auto written = write_file_pieces(letter, store_path, 0, {}, true); !written) {
        return std::unexpected(written.error());
    }
    std::lock_guard guard(letter.meta_lock);
    // Adds a record with default values if the item had none.
    letter.meta.records[*relative].streams[stream] = store;
    mark_meta_changed(letter);
    return store_path;
}

std::vector<std::pair<std::string, std::string>> stream_stores_of(LetterContext& letter, const std::string& path) {
    ensure_winmeta_loaded(letter);
    auto relative = relative_path_of(letter, path);
    if (!relative) return {};
    std::lock_guard guard(letter.meta_lock);
    auto it = letter.meta.records.find(*relative);
    if (it == letter.meta.records.end()) return {};
    return stream_file_paths(it->second.streams, streams_dir_path(letter));
}

void letter_flush_thread(LetterContext& letter) {
    // Reads the table's state, so meta_lock must be held.
    auto due = [&letter] {
        return letter.meta.dirty && (!letter.meta.changed_at || Clock::now() - *letter.meta.changed_at >= kSaveDelay);
    };
    for (;;) {
        std::unique_lock guard(letter.meta_lock);
        // Tested before the delay, so the last save at removal does not wait for it. The lock is
        // released first because save_winmeta takes it.
        if (letter.removing.load()) {
            guard.unlock();
            save_winmeta(letter);
            return;
        }
        if (due()) {
            guard.unlock();
            save_winmeta(letter);
            continue;
        }
        if (letter.meta.dirty) {
            // changed_at is set here: a dirty table without it would have been due above.
            letter.meta_changed.wait_until(guard, *letter.meta.changed_at + kSaveDelay);
        } else {
            letter.meta_changed.wait_for(guard, kIdleWait);
        }
        // Tested again because a notification may have ended the wait early. With changes at 10.0
        // s and 11.5 s, the thread wakes at 11.5, finds nothing due and waits until 13.5.
        bool save = due();
        guard.unlock();
        if (save) save_winmeta(letter);
    }
}

}  // namespace letters
