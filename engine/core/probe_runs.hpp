// Disk probes run off the listing request, one at a time per disk: a disk that does not answer
// holds only its own probe, never a listing. A listing waits a short while for a probe it
// started; a probe that ends later is taken by the next listing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "qvwin/base/keyed_runs.hpp"
#include "qvwin/disks/disk_probe.hpp"

namespace engine {

// How long anyone waits for a probe after its start.
constexpr std::chrono::milliseconds kProbeWaitedFor{1000};
// Probes that may be running at once (one per listed disk at most).
constexpr std::size_t kMostProbesAtOnce = 64;

// A probe's partitions; none when the probe failed.
using ProbeRuns = qvwin::KeyedRuns<std::optional<std::vector<qvwin::ProbedPartition>>>;

inline std::shared_ptr<ProbeRuns> make_probe_runs() {
    return std::make_shared<ProbeRuns>(kProbeWaitedFor, kMostProbesAtOnce);
}

}  // namespace engine
