// Read requests take one of two paths. on_read answers most of them itself, on the thread that
// calls it, while stalled or slowed ones go into a queue that slow_reader_ works off one at a
// time. Both paths end in answer, which checks the failure list at that moment, so a range marked
// bad while a read waits still fails that read. lock_ guards the failure list, queue_lock_ guards
// the queue and the stop flag, and the two are never held together here.
#define FUSE_USE_VERSION 35
#include "failing_disk_fs.hpp"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "agent_harness.hpp"

namespace vellumd::testing {

FailingDiskFs::FailingDiskFs(const std::string& image) : FailingDiskFs(read_file(image), true) {}

// The unnamed bool only tells this overload from the path one. The base is initialised before
// data_, so data.size() is taken before the string is moved from.
FailingDiskFs::FailingDiskFs(std::string data, bool)
    : OneFileFs(static_cast<long long>(data.size())), data_(std::move(data)) {
    slow_reader_ = std::thread([this] { serve_slow_reads(); });
    start("vellumd-failing-disk");
}

FailingDiskFs::~FailingDiskFs() {
    // Every queued read is answered while the session still exists; later ones at once.
    {
        // Set under the lock so that the slow reader cannot miss it between testing its condition
        // and going to sleep.
        std::lock_guard guard(queue_lock_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    // The thread returns only once the queue is empty, and on_read queues nothing after stopping_,
    // so no queued request outlives the session.
    slow_reader_.join();
    stop();
}

void FailingDiskFs::fail_range(long long offset, long long length) {
    std::lock_guard guard(lock_);
    bad_.emplace_back(offset, length);
}

void FailingDiskFs::clear_failures() {
    std::lock_guard guard(lock_);
    bad_.clear();
}

void FailingDiskFs::stall_for_ms(int ms) {
    {
        std::lock_guard guard(queue_lock_);  // seen by a read waiting out the stall
        stall_end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    queue_changed_.notify_all();
}

void FailingDiskFs::hold_slow_reads_for_ms(int ms) {
    {
        std::lock_guard guard(queue_lock_);
        hold_end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    queue_changed_.notify_all();
}

void FailingDiskFs::on_read(fuse_req* request, std::size_t size, off_t offset) {
    const bool stalled = std::chrono::steady_clock::now() < stall_end_.load();
    // A stall catches reads of any size and place; the delay needs all three limits met. With a
    // slow range of 4096 to 8192, a read of 4096 bytes at 0 ends at 4096 and passes, while one at
    // 4096 is queued. hold_end_ is not tested, as a hold only prolongs the wait of reads already
    // queued.
    if (stalled || (delay_ms_.load() > 0 && static_cast<long long>(size) >= slow_from_bytes_.load() &&
                    offset + static_cast<long long>(size) > slow_from_offset_.load() &&
                    offset < slow_to_offset_.load())) {
        std::unique_lock guard(queue_lock_);
        if (!stopping_) {
            slow_reads_.push_back({request, size, offset});
            // Raised before the lock is released: the slow reader needs it to take the read, so it
            // cannot lower the unsigned count first.
            ++held_;
            guard.unlock();
            queue_changed_.notify_all();
            return;
        }
    }
    answer(request, size, offset);
}

void FailingDiskFs::serve_slow_reads() {
    std::unique_lock guard(queue_lock_);
    for (;;) {
        queue_changed_.wait(guard, [&] { return stopping_ || !slow_reads_.empty(); });
        if (slow_reads_.empty()) return;
        const PendingRead read = slow_reads_.front();
        slow_reads_.pop_front();
        // The delay in force when the read's turn comes, or the stall's or hold's end if later (one
        // cut short ends the wait); none once the file system goes.
        const auto delayed = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_.load());
        // Evaluated anew after each wake-up, so a stall or hold that is set, extended or cut short
        // meanwhile takes effect; the read's own delay stays fixed.
        const auto until = [&] { return std::max({delayed, stall_end_.load(), hold_end_.load()}); };
        while (!stopping_ && std::chrono::steady_clock::now() < until())
            queue_changed_.wait_until(guard, until());
        // Replying without the lock lets on_read queue further reads meanwhile.
        guard.unlock();
        answer(read.request, read.size, read.offset);
        // Counted as answered before it stops counting as held, so whoever sees reads_held() drop
        // to zero finds the read in held_reads_answered().
        ++held_answered_;
        --held_;
        guard.lock();
    }
}

void FailingDiskFs::answer(fuse_req* request, std::size_t size, off_t offset) {
    {
        std::lock_guard guard(lock_);
        for (const auto& [start, length] : bad_) {
            // One shared byte fails the whole read. With a bad range at 4096 of length 512, a read
            // of 4096 bytes at 0 succeeds and one at 4096 gets EIO.
            if (offset < start + length && offset + static_cast<long long>(size) > start) {
                fuse_reply_err(request, EIO);
                return;
            }
        }
    }
    served_ += static_cast<long long>(size);
    fuse_reply_buf(request, data_.data() + offset, size);
}

}  // namespace vellumd::testing
