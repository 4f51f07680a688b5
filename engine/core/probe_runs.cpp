/*
 * Runs each probe on a detached thread and keeps its outcome under a key until someone takes it.
 * Starting reserves the key, finishing stores the result and wakes the waiters, and taking removes
 * the entry so that the key can be probed again. One lock guards the map and is not held while a
 * probe runs.
 */
#include "engine/core/probe_runs.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace engine {

using SteadyClock = std::chrono::steady_clock;

void ProbeRuns::start(const std::string& key, Probe probe) {
    {
        std::lock_guard g(lock_);
        // An ended result nobody has taken also blocks a new start, so it is not overwritten.
        if (runs_.contains(key)) return;
        const auto busy = std::count_if(runs_.begin(), runs_.end(), [](const auto& r) { return !r.second.ended; });
        if (static_cast<std::size_t>(busy) >= most_at_once_) return;
        runs_[key] = Run{SteadyClock::now(), std::nullopt};
    }
    try {
        // The thread holds a reference to this object, which therefore outlives a probe that ends
        // late.
        std::thread([self = shared_from_this(), key, probe = std::move(probe)] {
            std::optional<std::vector<qvwin::ProbedPartition>> partitions;
            try {
                partitions = probe();
            } catch (...) {
                // An exception leaving the thread would terminate the process, and without the
                // finish the key would count as busy for good.
                partitions.reset();
            }
            self->finish(key, std::move(partitions));
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: no probe this time; a later listing tries again.
        std::lock_guard g(lock_);
        runs_.erase(key);
    }
}

void ProbeRuns::finish(const std::string& key, std::optional<std::vector<qvwin::ProbedPartition>> partitions) {
    {
        std::lock_guard g(lock_);
        runs_[key].ended = Ended{std::move(partitions), SteadyClock::now()};
    }
    changed_.notify_all();
}

std::optional<ProbeRuns::Ended> ProbeRuns::take(const std::string& key) {
    std::unique_lock g(lock_);
    auto found = runs_.find(key);
    if (found == runs_.end()) return std::nullopt;
    // Counted from the probe's start: one begun 700 ms ago is waited for another 300 ms when the
    // limit is 1000.
    const auto until = found->second.started + waited_for_;
    changed_.wait_until(g, until, [&] {
        found = runs_.find(key);
        return found == runs_.end() || found->second.ended.has_value();
    });
    if (found == runs_.end() || !found->second.ended) return std::nullopt;
    auto ended = std::move(*found->second.ended);
    runs_.erase(found);
    return ended;
}

void ProbeRuns::keep_only(const std::set<std::string>& keys) {
    std::lock_guard g(lock_);
    // Running entries stay even when unwanted, because their threads still have to store a result
    // in them.
    std::erase_if(runs_, [&](const auto& r) { return r.second.ended && !keys.contains(r.first); });
}

std::size_t ProbeRuns::running() {
    std::lock_guard g(lock_);
    return static_cast<std::size_t>(
        std::count_if(runs_.begin(), runs_.end(), [](const auto& r) { return !r.second.ended; }));
}

}  // namespace engine
