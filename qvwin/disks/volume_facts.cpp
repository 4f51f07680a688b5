#include "qvwin/disks/volume_facts.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "qvwin/base/fd.hpp"
#include "qvwin/disks/fs_signatures.hpp"

namespace qvwin {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct VolumeRead {
    std::optional<VolumeFacts> last;  // none before a read of the volume ended
    bool out = false;
    Clock::time_point started;
};

// Held by a shared_ptr: a read's thread keeps it, since a read of a disk that never answers may
// outlast everything else.
struct VolumeReads {
    std::mutex lock;
    std::condition_variable ended;
    std::map<std::string, VolumeRead> by_volume;
};

std::shared_ptr<VolumeReads> volume_reads() {
    static const auto reads = std::make_shared<VolumeReads>();
    return reads;
}

fs::path device_node(const std::string& device) {
    return device.rfind("/dev/", 0) == 0 ? system_view().dev / device.substr(5) : fs::path(device);
}

// The same device name bound again (a loop device given another file) is another volume.
std::string key_of(const HostVolume& volume) {
    const std::string name = volume.device.rfind("/dev/", 0) == 0 ? volume.device.substr(5) : volume.device;
    const std::string mount_point = volume.mounts.empty() ? std::string() : volume.mounts.front().mount_point;
    return volume.device + "\n" + sysfs_text(name, "diskseq") + "\n" + mount_point;
}

struct ReadOrder {
    fs::path device;
    std::optional<fs::path> mount_point;  // none for a swap area or a volume not mounted
};

ReadOrder order_of(const HostVolume& volume) {
    ReadOrder order{device_node(volume.device), std::nullopt};
    if (!volume.swap && !volume.mounts.empty()) order.mount_point = volume.mounts.front().mount_point;
    return order;
}

VolumeFacts read_facts(const ReadOrder& order) {
    VolumeFacts facts;
    Fd fd(::open(order.device.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) {
        std::vector<std::uint8_t> head(kProbeReadSize);
        ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
        if (n > 0) {
            if (auto id = identify_file_system(head.data(), static_cast<std::size_t>(n))) facts.label = id->label;
        }
    }
    struct statvfs sv;
    if (order.mount_point && ::statvfs(order.mount_point->c_str(), &sv) == 0) {
        facts.size = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
        facts.free = static_cast<std::uint64_t>(sv.f_bfree) * sv.f_frsize;
    }
    return facts;
}

// Starts a read of the volume under `key` unless one is out. Called with the lock held.
void start_read(const std::shared_ptr<VolumeReads>& reads, const std::string& key, ReadOrder order) {
    VolumeRead& read = reads->by_volume[key];
    if (read.out) return;
    read.out = true;
    read.started = Clock::now();
    try {
        std::thread([reads, key, order = std::move(order)] {
            VolumeFacts facts = read_facts(order);
            std::lock_guard g(reads->lock);
            VolumeRead& done = reads->by_volume[key];
            done.last = std::move(facts);
            done.out = false;
            reads->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        read.out = false;  // no thread now: the last facts stand, and the next listing tries again
    }
}

}  // namespace

std::vector<VolumeFacts> volume_facts(const std::vector<HostVolume>& volumes, std::chrono::milliseconds waited_for) {
    const auto reads = volume_reads();
    std::vector<std::string> keys;
    for (const auto& volume : volumes) keys.push_back(key_of(volume));

    std::unique_lock l(reads->lock);
    std::erase_if(reads->by_volume, [&](const auto& entry) {
        return !entry.second.out && std::find(keys.begin(), keys.end(), entry.first) == keys.end();
    });
    for (std::size_t i = 0; i < volumes.size(); ++i) start_read(reads, keys[i], order_of(volumes[i]));

    // Each read is waited for until `waited_for` after its start: one started by an earlier
    // listing and still out is not waited for again.
    auto still_waited_for = [&]() -> std::optional<Clock::time_point> {
        std::optional<Clock::time_point> until;
        for (const auto& key : keys) {
            const VolumeRead& read = reads->by_volume[key];
            const auto end = read.started + waited_for;
            if (read.out && end > Clock::now()) until = until ? std::min(*until, end) : end;
        }
        return until;
    };
    while (auto until = still_waited_for()) reads->ended.wait_until(l, *until);

    std::vector<VolumeFacts> facts;
    for (const auto& key : keys) facts.push_back(reads->by_volume[key].last.value_or(VolumeFacts{}));
    return facts;
}

std::size_t volume_reads_out() {
    const auto reads = volume_reads();
    std::lock_guard g(reads->lock);
    return static_cast<std::size_t>(
        std::count_if(reads->by_volume.begin(), reads->by_volume.end(), [](const auto& e) { return e.second.out; }));
}

}  // namespace qvwin
