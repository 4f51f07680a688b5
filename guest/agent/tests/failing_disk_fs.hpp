// Test support: a one-file FUSE file system serving a disk image read-only that answers EIO on
// chosen ranges and answers slowly on others, standing in for a failing disk under a loop device.
// Slow reads are answered one after another by a thread of their own, as a disk serves its
// queue, so looking the file up, opening it and reading its size stay as quick as on a real
// device node.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "one_file_fs.hpp"

namespace vellumd::testing {

class FailingDiskFs : public OneFileFs {
public:
    // Serves the bytes of image (read once at mount); ok() tells whether mounting worked.
    explicit FailingDiskFs(const std::string& image);
    ~FailingDiskFs() override;

    // Reads touching [offset, offset + length) fail with EIO.
    void fail_range(long long offset, long long length);
    // Every range reads again, as a disk that recovered.
    void clear_failures();
    // Every read of at least min_bytes that ends past from_offset and starts before to_offset
    // waits this long before it is answered; smaller reads (a probe's) and reads outside the
    // range are answered at once.
    void set_read_delay_ms(int delay_ms, long long min_bytes = 0, long long from_offset = 0,
                           long long to_offset = std::numeric_limits<long long>::max()) {
        slow_from_bytes_ = min_bytes;
        slow_from_offset_ = from_offset;
        slow_to_offset_ = to_offset;
        delay_ms_ = delay_ms;
    }
    // Every read from now on stays unanswered for `ms`, then all are answered in order, as a
    // disk does that retries inside itself and then answers again; 0 ends a stall at once.
    void stall_for_ms(int ms);
    // The reads the delay applies to wait, besides, until `ms` from now have passed; the others
    // are answered as before. 0 lets the held ones go at once.
    void hold_slow_reads_for_ms(int ms);
    // Reads waiting to be answered.
    std::size_t reads_waiting() {
        std::lock_guard guard(queue_lock_);
        return slow_reads_.size();
    }
    // Reads held back and not answered yet: those waiting and the one whose turn it is.
    std::size_t reads_held() const { return held_; }
    // Bytes answered so far.
    long long bytes_served() const { return served_; }
    // Reads that were held back (delayed or stalled) and answered since.
    std::size_t held_reads_answered() const { return held_answered_; }

    void on_read(fuse_req* request, std::size_t size, off_t offset) override;

private:
    struct PendingRead {
        fuse_req* request;
        std::size_t size;
        off_t offset;
    };

    FailingDiskFs(std::string data, bool);
    void answer(fuse_req* request, std::size_t size, off_t offset);
    void serve_slow_reads();

    std::string data_;
    std::mutex lock_;
    std::vector<std::pair<long long, long long>> bad_;
    std::atomic<int> delay_ms_{0};
    std::atomic<long long> slow_from_bytes_{0};
    std::atomic<long long> slow_from_offset_{0};
    std::atomic<long long> slow_to_offset_{std::numeric_limits<long long>::max()};
    std::atomic<long long> served_{0};
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> held_answered_{0};
    std::atomic<std::chrono::steady_clock::time_point> stall_end_{};
    std::atomic<std::chrono::steady_clock::time_point> hold_end_{};
    std::mutex queue_lock_;
    std::condition_variable queue_changed_;
    std::deque<PendingRead> slow_reads_;
    bool stopping_ = false;
    std::thread slow_reader_;
};

}  // namespace vellumd::testing
