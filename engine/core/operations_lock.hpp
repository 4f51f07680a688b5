// The lock that serialises drive and rescue commands. It remembers when a holder crashed
// while holding it, so the maintenance loop can leave the VM alone afterwards.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

namespace engine {

class OperationsLock {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->crashed_.store(true);
            owner_->mutex_.unlock();
        }

    private:
        friend class OperationsLock;
        explicit Guard(OperationsLock* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        OperationsLock* owner_;
        int exceptions_;
    };

    Guard lock() {
        mutex_.lock();
        return Guard(this);
    }
    // None when another thread holds it.
    std::optional<Guard> try_lock() {
        if (!mutex_.try_lock()) return std::nullopt;
        return Guard(this);
    }
    bool crashed() const { return crashed_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> crashed_{false};
};

}  // namespace engine
