// Disk probes run off the listing request, one at a time per disk: a disk that does not answer
// holds only its own probe, never a listing. A listing waits a short while for a probe it
// started; a probe that ends later is taken by the next listing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qvwin/disks/disk_probe.hpp"

namespace engine {

// How long anyone waits for a probe after its start.
constexpr std::chrono::milliseconds kProbeWaitedFor{1000};
// Probes that may be running at once (one per listed disk at most).
constexpr std::size_t kMostProbesAtOnce = 64;

// Held by a shared_ptr only: a probe's thread keeps it alive, since a read of a disk that never
// answers may outlast the engine state.
class ProbeRuns : public std::enable_shared_from_this<ProbeRuns> {
  public:
    using Probe = std::function<std::optional<std::vector<qvwin::ProbedPartition>>()>;
    struct Ended {
        std::optional<std::vector<qvwin::ProbedPartition>> partitions;  // none when the probe failed
        std::chrono::steady_clock::time_point at;
    };

    explicit ProbeRuns(std::chrono::milliseconds waited_for = kProbeWaitedFor,
                       std::size_t most_at_once = kMostProbesAtOnce)
        : waited_for_(waited_for), most_at_once_(most_at_once) {}

    // Starts `probe` under `key` on a thread of its own, unless a probe under that key runs or
    // has ended and was not taken yet, or too many run.
    void start(const std::string& key, Probe probe);
    // The ended probe under `key`, taken out; waits for one still running until `waited_for`
    // after its start. None when there is no probe under `key` or it has not ended by then.
    std::optional<Ended> take(const std::string& key);
    // Forgets ended probes whose key is not in `keys` (disks no longer listed).
    void keep_only(const std::set<std::string>& keys);
    // Probes started and not ended.
    std::size_t running();

  private:
    struct Run {
        std::chrono::steady_clock::time_point started;
        std::optional<Ended> ended;
    };
    void finish(const std::string& key, std::optional<std::vector<qvwin::ProbedPartition>> partitions);

    const std::chrono::milliseconds waited_for_;
    const std::size_t most_at_once_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, Run> runs_;
};

}  // namespace engine
