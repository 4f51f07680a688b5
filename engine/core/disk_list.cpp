#include "engine/core/disk_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "engine/core/ascii_text.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/disks/disk_claims.hpp"
#include "qvwin/disks/disk_enum.hpp"
#include "qvwin/disks/disk_probe.hpp"

namespace engine {
namespace {

constexpr std::chrono::seconds kProbeFreshFor{59};
constexpr std::chrono::seconds kFailedProbeAge{30};

bool same_disk_path(const std::string& a, const std::string& b) { return same_ignoring_ascii_case(a, b); }

std::string probe_key(const qvwin::PhysicalDisk& disk) { return fmt::format("{}:{}", disk.number, disk.size); }

std::vector<qvproto::PartitionRecord> partition_records(const std::vector<qvwin::ProbedPartition>& probed,
                                                        std::uint64_t disk_size) {
    std::vector<qvproto::PartitionRecord> records;
    for (const auto& p : probed)
        records.push_back({p.offset, p.size != 0 ? p.size : disk_size, p.file_system, p.label, p.uuid});
    return records;
}

// A claimed disk is served to a VM: its last probe stands, however old, since a read of a
// stalled disk would hold its probe until the disk answers.
bool probe_due(EngineState& engine, const std::string& key, bool claimed) {
    std::lock_guard g(engine.probe_cache_lock);
    auto found = engine.probe_cache.find(key);
    return found == engine.probe_cache.end() ||
           (!claimed &&
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - found->second.stamp) > kProbeFreshFor);
}

void start_probe(EngineState& engine, const qvwin::PhysicalDisk& disk) {
    engine.probe_runs->start(probe_key(disk), [number = disk.number] { return qvwin::probe_disk(number); });
}

// One read of the disk's first block, past the host's cache where the disk allows: whether the
// disk answers now (no partitions; none at all when the read failed).
std::optional<std::vector<qvwin::ProbedPartition>> read_first_block(std::uint32_t number) {
    const auto target = qvwin::physical_drive_target(number);
    if (!target) return std::nullopt;
    qvwin::Fd fd(::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
    if (!fd) fd = qvwin::Fd(::open(target->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    void* block = nullptr;
    if (::posix_memalign(&block, 4096, 4096) != 0) return std::nullopt;
    const std::unique_ptr<void, decltype(&std::free)> owned(block, &std::free);
    ssize_t n;
    do {
        n = ::pread(fd.get(), block, 4096, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    return std::vector<qvwin::ProbedPartition>{};
}

// A probe still reading when its short wait is over leaves the disk as last known (the last
// good probe, or no partitions yet); the listing that comes after it ends stores its result.
std::vector<qvproto::PartitionRecord> probed_partitions(EngineState& engine, const qvwin::PhysicalDisk& disk,
                                                        bool claimed) {
    auto key = probe_key(disk);
    if (probe_due(engine, key, claimed)) start_probe(engine, disk);
    auto ended = engine.probe_runs->take(key);
    std::lock_guard g(engine.probe_cache_lock);
    if (!ended) {
        auto found = engine.probe_cache.find(key);
        return found != engine.probe_cache.end() ? found->second.partitions
                                                 : std::vector<qvproto::PartitionRecord>{};
    }
    auto& entry = engine.probe_cache[key];
    if (ended->value) {
        entry.partitions = partition_records(*ended->value, disk.size);
        entry.stamp = ended->at;
    } else {
        // Kept from the last good probe, and tried again about 30 s later.
        bool can_go_back = ended->at.time_since_epoch() >= kFailedProbeAge;
        entry.stamp = can_go_back ? ended->at - kFailedProbeAge : ended->at;
    }
    return entry.partitions;
}

bool is_claimed(const std::string& disk_path) { return !qvwin::read_claim(qvwin::claim_id(disk_path)).engine.empty(); }

std::string disk_path_of(const qvwin::PhysicalDisk& disk) {
    return fmt::format("\\\\.\\PhysicalDrive{}", disk.number);
}

std::string largest_partition_uuid(const std::vector<qvproto::PartitionRecord>& partitions) {
    const qvproto::PartitionRecord* best = nullptr;
    for (const auto& p : partitions)
        if (!p.uuid.empty() && (best == nullptr || p.size_bytes >= best->size_bytes)) best = &p;
    return best != nullptr ? best->uuid : std::string();
}

// The app that started the rescue no longer runs (its process is gone, or its number now names
// another program).
bool owner_gone(const RescueSession& rescue) {
    return rescue.owner_pid && !rescue.owner_image.empty() &&
           qvwin::process_image_path(*rescue.owner_pid).value_or("") != rescue.owner_image;
}

// A rescue of this engine whose app is gone or done with it keeps its disks' claims only until
// it has been taken down, which a disk that does not answer can hold up for a minute. That hold
// is nobody's: the app started again is not told that another app has its disk; its next rescue
// ends the old one, waiting for that end under the operations lock.
bool held_by_ending_rescue(EngineState& engine, const qvwin::ClaimHolder& claim, const std::string& disk_path) {
    if (!engine.rescue || claim.engine != "rescue") return false;
    std::lock_guard g(engine.drives_lock);
    for (const auto& [id, rescue] : engine.drives.rescues) {
        const auto& sources = rescue.record.sources;
        if (std::any_of(sources.begin(), sources.end(), [&](const std::string& s) { return same_disk_path(s, disk_path); }))
            return rescue.record.state == "stopping" || owner_gone(rescue);
    }
    // Claimed by this engine's role, yet no rescue has it: the one that had it is being taken down.
    return true;
}

void fill_holder(EngineState& engine, const qvwin::PhysicalDisk& disk, qvproto::DiskRecord& record) {
    auto claim = qvwin::read_claim(qvwin::claim_id(record.disk_path));
    if (!claim.engine.empty() && !held_by_ending_rescue(engine, claim, record.disk_path)) {
        record.holder = qvproto::kOwnAppsHolder;
        record.holder_name = claim.owner_name.empty() ? claim.owner : claim.owner_name;
        record.holder_bundle_id = claim.owner;
        record.holder_engine = claim.engine;
        std::lock_guard g(engine.drives_lock);
        for (const auto& [id, drive] : engine.drives.drives)
            if (same_disk_path(drive.record.disk_path, record.disk_path)) {
                record.drive_id = id;
                break;
            }
        for (const auto& [id, rescue] : engine.drives.rescues) {
            auto& sources = rescue.record.sources;
            if (std::any_of(sources.begin(), sources.end(),
                            [&](const std::string& s) { return same_disk_path(s, record.disk_path); })) {
                record.rescue_id = id;
                break;
            }
        }
        if (!record.rescue_id && claim.engine == "rescue") record.rescue_id = "";
        return;
    }
    std::vector<std::string> mounted;
    for (const auto& v : disk.volumes) {
        if (!v.mount_path) continue;
        auto path = *v.mount_path;
        if (!path.empty() && (path.back() == '\\' || path.back() == '/') && path.size() > 1) path.pop_back();
        mounted.push_back(path);
        if (!record.mount_path) record.mount_path = *v.mount_path;
    }
    if (!mounted.empty()) {
        record.holder = "windows";
        record.holder_name = fmt::format("{}", fmt::join(mounted, " "));
        return;
    }
    record.holder = "none";
}

}  // namespace

qvproto::DiskRecord describe_disk(EngineState& engine, const qvwin::PhysicalDisk& disk) {
    qvproto::DiskRecord record;
    record.bsd_name = fmt::format("PhysicalDrive{}", disk.number);
    record.disk_path = disk_path_of(disk);
    record.whole_disk = record.bsd_name;
    record.name = disk.model;
    for (const auto& v : disk.volumes)
        if (!v.label.empty()) {
            record.name = v.label;
            break;
        }
    for (const auto& v : disk.volumes)
        if (!v.file_system.empty()) {
            record.file_system = ascii_lower(v.file_system);
            break;
        }
    record.size_bytes = disk.size;
    record.device_model = disk.model;
    record.detail = disk.offline ? "offline" : "";
    record.bus_type = disk.bus;
    record.removable = disk.removable;
    for (const auto& v : disk.volumes) record.volumes.push_back({v.mount_path, v.file_system, v.label, v.size, v.free});
    record.partitions = probed_partitions(engine, disk, is_claimed(record.disk_path));
    record.volume_uuid = largest_partition_uuid(record.partitions);
    fill_holder(engine, disk, record);
    return record;
}

bool disk_answers_probe(EngineState& engine, std::uint32_t number, std::chrono::milliseconds bound) {
    const auto disks = qvwin::list_physical_disks();
    const auto disk = std::ranges::find_if(disks, [&](const qvwin::PhysicalDisk& d) { return d.number == number; });
    if (disk == disks.end()) return true;
    // Only a read made now counts: a probe that ended a while ago answered for then. The read
    // is one block, so a slow disk that answers is not taken for a silent one; one still out
    // from an earlier check is waited for within the bound before a new one is made.
    const std::string key = "answer:" + probe_key(*disk);
    const auto until = std::chrono::steady_clock::now() + bound;
    const auto read_ends_in_time = [&] {
        for (;;) {
            if (!engine.probe_runs->out_since(key)) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    if (!read_ends_in_time()) return false;
    (void)engine.probe_runs->take(key);
    engine.probe_runs->start(key, [number = disk->number] { return read_first_block(number); });
    return read_ends_in_time();
}

std::vector<qvproto::DiskRecord> handle_list_disks(EngineState& engine) {
    auto disks = qvwin::list_physical_disks();
    auto system_disks = current_system_disks(engine);
    std::erase_if(disks, [&](const qvwin::PhysicalDisk& d) { return is_refused_disk(system_disks, d.number); });
    std::sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) { return a.number < b.number; });

    std::set<std::string> keys;
    for (const auto& d : disks) keys.insert(probe_key(d));
    {
        std::lock_guard g(engine.probe_cache_lock);
        std::erase_if(engine.probe_cache, [&](const auto& entry) { return !keys.contains(entry.first); });
    }
    engine.probe_runs->keep_only(keys);
    // Every due probe starts before any is waited for, so the short waits overlap.
    for (const auto& d : disks)
        if (probe_due(engine, probe_key(d), is_claimed(disk_path_of(d)))) start_probe(engine, d);
    std::vector<qvproto::DiskRecord> records;
    for (const auto& d : disks) records.push_back(describe_disk(engine, d));

    std::lock_guard g(engine.ejected_lock);
    std::erase_if(engine.ejected_disks, [&](const std::string& path) {
        return std::none_of(records.begin(), records.end(),
                            [&](const auto& r) { return same_disk_path(r.disk_path, path); });
    });
    for (auto& r : records) r.ejected = engine.ejected_disks.contains(ascii_lower(r.disk_path));
    return records;
}

}  // namespace engine
