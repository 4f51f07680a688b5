/*
 * Keeps start times by ticket under one mutex, so a disk is seen either as waiting or as idle, not
 * both at once.
 */
#include "qvwin/disks/pending_io.hpp"

namespace qvwin {

std::uint64_t PendingIo::begin() {
    const auto now = Clock::now();
    std::lock_guard g(lock_);
    const std::uint64_t ticket = next_++;
    started_.emplace(ticket, now);
    return ticket;
}

void PendingIo::end(std::uint64_t ticket) {
    const auto now = Clock::now();
    std::lock_guard g(lock_);
    started_.erase(ticket);
    // Set on every end, but idle_for uses it only once no request is left.
    last_end_ = now;
}

std::optional<PendingIo::Clock::duration> PendingIo::oldest_wait() const {
    std::lock_guard g(lock_);
    if (started_.empty()) return std::nullopt;
    return Clock::now() - started_.begin()->second;
}

std::optional<PendingIo::Clock::duration> PendingIo::idle_for() const {
    std::lock_guard g(lock_);
    if (!started_.empty()) return std::nullopt;
    return Clock::now() - last_end_;
}

}  // namespace qvwin
