// The disk requests under way on one disk and since when, so that the engine can tell a disk
// that stopped answering from one that is only slow: a request waiting on a disk that answers
// nothing more keeps its start time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace qvwin {

class PendingIo {
public:
    using Clock = std::chrono::steady_clock;

    // Notes a request going to the disk; the ticket ends it.
    std::uint64_t begin();
    void end(std::uint64_t ticket);
    // How long the oldest request still under way has waited; none when none is.
    std::optional<Clock::duration> oldest_wait() const;
    // How long the disk has had nothing to do (since the last request ended, or since it was
    // opened); none while a request is under way.
    std::optional<Clock::duration> idle_for() const;

private:
    mutable std::mutex lock_;
    std::uint64_t next_ = 0;
    Clock::time_point last_end_ = Clock::now();
    std::map<std::uint64_t, Clock::time_point> started_;  // tickets grow with time: the first is the oldest
};

// Ends its request when it goes, also on an early return.
class PendingIoTicket {
public:
    explicit PendingIoTicket(PendingIo& pending) : pending_(pending), ticket_(pending.begin()) {}
    PendingIoTicket(const PendingIoTicket&) = delete;
    PendingIoTicket& operator=(const PendingIoTicket&) = delete;
    ~PendingIoTicket() { pending_.end(ticket_); }

private:
    PendingIo& pending_;
    std::uint64_t ticket_;
};

}  // namespace qvwin
