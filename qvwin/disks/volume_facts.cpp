#include "qvwin/disks/volume_facts.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "qvwin/base/fd.hpp"
#include "qvwin/base/keyed_runs.hpp"
#include "qvwin/disks/fs_signatures.hpp"

namespace qvwin {
namespace fs = std::filesystem;

namespace {

// Reads that never end keep what they use: the runs hold themselves, each read this.
struct VolumeReads {
    std::shared_ptr<KeyedRuns<VolumeFacts>> runs =
        std::make_shared<KeyedRuns<VolumeFacts>>(kVolumeReadWaitedFor, kMostVolumeReadsAtOnce);
    std::mutex lock;
    std::map<std::string, VolumeFacts> last;  // by volume: what its last read that ended found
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

}  // namespace

std::vector<VolumeFacts> volume_facts(const std::vector<HostVolume>& volumes) {
    const auto reads = volume_reads();
    std::vector<std::string> keys;
    for (const auto& volume : volumes) keys.push_back(key_of(volume));
    const std::set<std::string> listed(keys.begin(), keys.end());
    reads->runs->keep_only(listed);
    {
        std::lock_guard g(reads->lock);
        std::erase_if(reads->last, [&](const auto& entry) { return !listed.contains(entry.first); });
    }
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        // A read that ended after the last listing stopped waiting is taken, so a new one starts.
        reads->runs->take(keys[i]);
        reads->runs->start(keys[i], [reads, key = keys[i], order = order_of(volumes[i])] {
            VolumeFacts facts = read_facts(order);
            std::lock_guard g(reads->lock);
            return reads->last[key] = facts;
        });
    }
    // Each read is waited for until a while after its start: one started by an earlier listing
    // and still out is not waited for again.
    for (const auto& key : keys) reads->runs->take(key);

    std::vector<VolumeFacts> facts;
    std::lock_guard g(reads->lock);
    for (const auto& key : keys) {
        const auto found = reads->last.find(key);
        facts.push_back(found != reads->last.end() ? found->second : VolumeFacts{});
    }
    return facts;
}

}  // namespace qvwin
