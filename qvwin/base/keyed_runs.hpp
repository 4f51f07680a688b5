// Reads that may wait without end (a disk or mount that stopped answering), run off their
// caller: one at a time per key, each on a thread of its own, and a caller waits for one only a
// short while after its start. A read that ends later is taken by the next caller.
#pragma once

#include <algorithm>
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
#include <system_error>
#include <thread>
#include <utility>

namespace qvwin {

// Held by a shared_ptr only: a run's thread keeps it alive, since a read that never ends may
// outlast its owner. `Result` is default-constructed for a read that throws.
template <typename Result>
class KeyedRuns : public std::enable_shared_from_this<KeyedRuns<Result>> {
  public:
    using Clock = std::chrono::steady_clock;
    using Read = std::function<Result()>;
    struct Ended {
        Result value;
        Clock::time_point at;
    };

    // `waited_for`: how long anyone waits for a run after its start; `most_at_once`: runs that
    // may be out at once.
    KeyedRuns(std::chrono::milliseconds waited_for, std::size_t most_at_once)
        : waited_for_(waited_for), most_at_once_(most_at_once) {}

    // Starts `read` under `key` on a thread of its own, unless a run under that key is out or
    // has ended and was not taken yet, or too many are out.
    void start(const std::string& key, Read read) {
        {
            std::lock_guard g(lock_);
            if (runs_.contains(key) || out_locked() >= most_at_once_) return;
            runs_[key] = Run{Clock::now(), std::nullopt};
        }
        try {
            std::thread([self = this->shared_from_this(), key, read = std::move(read)] {
                Result value{};
                try {
                    value = read();
                } catch (...) {
                }
                self->finish(key, std::move(value));
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: no run this time; a later caller tries again.
            std::lock_guard g(lock_);
            runs_.erase(key);
        }
    }

    // The ended run under `key`, taken out; waits for one still out until `waited_for` after its
    // start. None when there is no run under `key` or it has not ended by then.
    std::optional<Ended> take(const std::string& key) {
        std::unique_lock g(lock_);
        auto found = runs_.find(key);
        if (found == runs_.end()) return std::nullopt;
        changed_.wait_until(g, found->second.started + waited_for_, [&] {
            found = runs_.find(key);
            return found == runs_.end() || found->second.ended.has_value();
        });
        if (found == runs_.end() || !found->second.ended) return std::nullopt;
        auto ended = std::move(*found->second.ended);
        runs_.erase(found);
        return ended;
    }

    // Forgets ended runs whose key is not in `keys`.
    void keep_only(const std::set<std::string>& keys) {
        std::lock_guard g(lock_);
        std::erase_if(runs_, [&](const auto& r) { return r.second.ended && !keys.contains(r.first); });
    }

    // When the run under `key` started, while it is out and has not ended.
    std::optional<Clock::time_point> out_since(const std::string& key) {
        std::lock_guard g(lock_);
        auto found = runs_.find(key);
        if (found == runs_.end() || found->second.ended) return std::nullopt;
        return found->second.started;
    }

    // Runs started and not ended.
    std::size_t running() {
        std::lock_guard g(lock_);
        return out_locked();
    }

  private:
    struct Run {
        Clock::time_point started;
        std::optional<Ended> ended;
    };

    std::size_t out_locked() const {
        return static_cast<std::size_t>(
            std::count_if(runs_.begin(), runs_.end(), [](const auto& r) { return !r.second.ended; }));
    }
    void finish(const std::string& key, Result value) {
        {
            std::lock_guard g(lock_);
            runs_[key].ended = Ended{std::move(value), Clock::now()};
        }
        changed_.notify_all();
    }

    const std::chrono::milliseconds waited_for_;
    const std::size_t most_at_once_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, Run> runs_;
};

}  // namespace qvwin
