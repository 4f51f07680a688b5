/*
 * Keeps a registry record of the mounts taken down for a disk, and replays records whose holder is
 * gone. Recording creates a named event once, then rewrites the disk's values from the full list
 * it is given; forgetting deletes the values before letting go of the event. The replay groups the
 * values by disk, probes each disk's event and passes the decoded entries to mount_back only when
 * that event does not exist. The event thus separates a live record from an abandoned one, while
 * the value names carry the disk and the order of taking.
 */
#include "qvwin/disks/taken_mounts.hpp"

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qvwin/base/win_error.hpp"
#include "qvwin/registry/registry.hpp"

namespace qvwin {
namespace {

// An entry whose own text contained this character would split into more than ten fields, and
// decode_entry would refuse it.
constexpr char kField = '\n';

std::string mount_event_name(std::uint32_t disk_number) {
    return fmt::format("Global\\KestrelvaneTaken-disk{}", disk_number);
}
// The closing dot keeps disk numbers apart: "disk1." does not match "disk12.000".
std::string value_prefix(std::uint32_t disk_number) { return fmt::format("disk{}.", disk_number); }

// The mount, then the identities a replay checks before it mounts anything back.
std::string encode_entry(const TakenMount& t) {
    const MountEntry& m = t.mount;
    return fmt::format("{1}{0}{2}{0}{3}{0}{4}{0}{5}{0}{6}{0}{7}{0}{8}{0}{9}{0}{10}", kField, m.source, m.mount_point,
                       m.fs_type, m.mount_options, m.super_options, m.root, t.point_device, t.point_inode,
                       t.source_device, t.disk_sequence);
}

// The whole text must be one decimal number: empty text, trailing characters as in "12x", or a
// value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> number_of(const std::string& text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<TakenMount> decode_entry(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(kField, start);
        // Empty fields are kept, so an entry without mount options still has its later fields at
        // the expected positions.
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (fields.size() != 10 || fields[1].empty() || fields[1].front() != '/') return std::nullopt;
    TakenMount t;
    auto point_device = number_of(fields[6]), point_inode = number_of(fields[7]);
    auto source_device = number_of(fields[8]), disk_sequence = number_of(fields[9]);
    if (!point_device || !point_inode || !source_device || !disk_sequence) return std::nullopt;
    t.point_device = static_cast<dev_t>(*point_device);
    t.point_inode = static_cast<ino_t>(*point_inode);
    t.source_device = static_cast<dev_t>(*source_device);
    t.disk_sequence = *disk_sequence;
    MountEntry& m = t.mount;
    m.source = fields[0];
    m.mount_point = fields[1];
    m.fs_type = fields[2];
    m.mount_options = fields[3];
    m.super_options = fields[4];
    m.root = fields[5];
    return t;
}

void delete_values(std::string_view prefix) {
    auto values = list_hklm_values(kTakenMountsKey);
    if (!values) return;
    for (const auto& [name, data] : *values)
        if (std::string_view(name).starts_with(prefix)) (void)delete_hklm_value(kTakenMountsKey, name);
}

}  // namespace

void record_taken_mounts(std::uint32_t disk_number, const std::vector<TakenMount>& taken,
                         std::optional<NamedEvent>& event) {
    if (taken.empty()) return;
    if (!event) {
        auto made = create_named_event(mount_event_name(disk_number));
        // Another live holder of this disk's record: it keeps its own.
        if (!made) return;
        event = std::move(*made);
    }
    const std::string prefix = value_prefix(disk_number);
    // The old values go first, since a shorter new list would otherwise leave higher-numbered
    // entries of the previous one behind.
    delete_values(prefix);
    std::vector<std::pair<std::string, std::string>> values;
    // Zero padding makes name order match taking order: entry 2 of disk 4 is "disk4.002" and sorts
    // before "disk4.010", which the replay's sorted map relies on.
    for (std::size_t i = 0; i < taken.size(); ++i) values.emplace_back(fmt::format("{}{:03}", prefix, i), encode_entry(taken[i]));
    (void)create_volatile_key(kTakenMountsKey, values);
}

void forget_taken_mounts(std::uint32_t disk_number, std::optional<NamedEvent>& event) {
    if (!event) return;
    // Deleting before the event is released matters: values still present without their event
    // would look abandoned to a starting engine, which would mount them back.
    delete_values(value_prefix(disk_number));
    event.reset();
}

std::size_t mount_back_left_behind(EngineLog* log) {
    auto values = list_hklm_values(kTakenMountsKey);
    if (!values) return 0;
    // Per disk, in the order the mounts were taken.
    std::map<std::string, std::map<std::string, std::string>> by_disk;
    for (const auto& [name, data] : *values) {
        auto dot = name.find('.');
        if (!name.starts_with("disk") || dot == std::string::npos) continue;
        by_disk[name.substr(0, dot)][name] = data;
    }
    std::size_t restored = 0;
    for (const auto& [disk, entries] : by_disk) {
        const std::string number = disk.substr(4);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
        // Still held by a live engine: its mounts come back when it gives the disk back.
        auto alive = probe_named_event(fmt::format("Global\\KestrelvaneTaken-{}", disk));
        // Only "not found" proves the holder gone. Any other probe error leaves the record
        // untouched, as a live holder does.
        if (alive || alive.error() != kErrorFileNotFound) continue;
        std::vector<TakenMount> taken;
        for (const auto& [name, data] : entries)
            if (auto m = decode_entry(data)) taken.push_back(std::move(*m));
        restored += mount_back(taken, log);
        delete_values(disk + ".");
    }
    return restored;
}

}  // namespace qvwin
