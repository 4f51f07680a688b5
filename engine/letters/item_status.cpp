/*
 * Turns the guest's text record of one item into an ItemStat, then lays values known on the
 * Windows side over it. A field that is missing or malformed falls back to a default, so one bad
 * value does not lose the record. The overlay has two sources: the live state of an item in use,
 * and only without one the stored metadata table. The map and table locks cover just the look-up
 * and a copy, and open_lock is released before the item's own lock is taken.
 */
#include "engine/letters/item_status.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "engine/letters/filetimes.hpp"
#include "engine/letters/winmeta.hpp"
#include "qvproto/guest_replies.hpp"

namespace letters {
namespace {

// Drops the fraction without rounding: "1700000000.25" gives 1700000000 and "-1.5" gives -1. The
// sign is taken off by hand because from_chars refuses a leading "+".
std::optional<std::int64_t> seconds_of(std::string_view text) {
    text = text.substr(0, text.find('.'));
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

// The view points into the record, so it must not outlive it. A missing key and an empty value
// look the same to the caller.
std::string_view field(const qvproto::TextMap& record, std::string_view key) {
    auto it = record.find(key);
    return it == record.end() ? std::string_view{} : std::string_view(it->second);
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12x".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t letter_hash(std::string_view bytes) {
    std::uint64_t hash = 0x14650FB0739D0383ULL;
    // Reading bytes as unsigned char keeps those above 0x7F from being sign-extended, which would
    // change the hash.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

ItemStat stat_from_record(LetterContext& letter, const std::string& path, const qvproto::TextMap& record) {
    ItemStat stat;
    stat.is_dir = field(record, qvproto::listing::kind) == "directory";
    stat.size = parse_unsigned(field(record, qvproto::listing::size)).value_or(0);
    std::int64_t mtime = seconds_of(field(record, qvproto::listing::mtime)).value_or(0);
    std::int64_t atime = seconds_of(field(record, qvproto::listing::atime)).value_or(mtime);
    auto btime = seconds_of(field(record, qvproto::listing::btime));
    // A birth time of zero or less counts as unknown and gives way to the modification time.
    std::int64_t birth = btime && *btime > 0 ? *btime : mtime;
    // The mode is octal text: "755" becomes 493.
    auto mode = parse_unsigned(field(record, qvproto::listing::mode), 8);
    stat.mode = mode && *mode <= 0xFFFFFFFFULL ? static_cast<std::uint32_t>(*mode) : 0;
    auto dos = parse_unsigned(field(record, qvproto::listing::dos_attrs));
    if (dos && *dos <= 0xFFFFFFFFULL) {
        stat.has_attrs = 1;
        stat.attrs = static_cast<std::uint32_t>(*dos);
    }
    stat.created = filetime_of_secs(birth);
    stat.accessed = filetime_of_secs(atime);
    stat.written = filetime_of_secs(mtime);
    stat.changed_secs = mtime;
    stat.file_index = letter_hash(path);
    stat.identity = std::string(field(record, qvproto::listing::id));
    // Must come last: the overlay compares the size and change time set above with the stored
    // record.
    overlay_windows_meta(letter, path, stat);
    return stat;
}

void overlay_windows_meta(LetterContext& letter, const std::string& path, ItemStat& stat) {
    std::shared_ptr<OpenItem> item;
    {
        std::lock_guard guard(letter.open_lock);
        auto it = letter.open_items.find(path);
        // The map holds one reference itself, so a count of two or more means someone else holds
        // the item too. The copy keeps it alive once open_lock is released.
        if (it != letter.open_items.end() && it->second.use_count() >= 2) item = it->second;
    }
    if (item) {
        std::lock_guard guard(item->lock);
        const ItemState& s = item->state;
        stat.size = s.size;
        stat.changed_secs = s.changed_secs;
        stat.created = s.created;
        stat.accessed = s.accessed;
        stat.written = s.written;
        if (s.has_attrs != 0) {
            stat.has_attrs = s.has_attrs;
            stat.attrs = s.attrs;
        }
        return;
    }
    ensure_winmeta_loaded(letter);
    std::optional<WinMeta> record;
    {
        std::lock_guard guard(letter.meta_lock);
        // Most volumes keep no Windows metadata: no copy of the path is made to find none.
        if (letter.meta.records.empty()) return;
        auto relative = relative_path_of(letter, path);
        if (!relative) return;
        auto it = letter.meta.records.find(*relative);
        if (it != letter.meta.records.end()) record = it->second;
    }
    if (!record) return;
    if (record->created != 0) stat.created = record->created;
    // Stored attributes of 0 do not replace what the guest reported: with 0x20 from the guest,
    // 0x20 stays.
    if (record->attributes != 0 || stat.has_attrs == 0) {
        stat.has_attrs = 1;
        stat.attrs = record->attributes;
    }
    // Adding 60 to a stamp near the maximum would overflow a signed integer, so the limit stops at
    // the maximum.
    std::int64_t limit = record->stamp > std::numeric_limits<std::int64_t>::max() - 60
                             ? std::numeric_limits<std::int64_t>::max()
                             : record->stamp + 60;
    // A file's stored times count only while its size matches and it changed no later than 60
    // seconds after the stamp: with stamp 1000, a change at 1060 still passes and one at 1061
    // keeps the guest's times. Folders skip this test.
    if (stat.is_dir || (stat.size == record->size && stat.changed_secs <= limit)) {
        if (record->accessed != 0) stat.accessed = record->accessed;
        if (record->written != 0) stat.written = record->written;
    }
}

}  // namespace letters
