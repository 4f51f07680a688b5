// The block server's bounded request queue between its reading thread and disk workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qvwin {

template <class Job>
class NbdJobQueue {
public:
    explicit NbdJobQueue(std::size_t capacity) : capacity_(capacity) {}

    // Held by a worker while it waits, so one idle worker at a time waits on the queue.
    std::mutex receive_lock;

    void add_receiver() {
        std::lock_guard g(lock_);
        ++receivers_;
    }
    void drop_receiver() {
        std::lock_guard g(lock_);
        if (receivers_ > 0) --receivers_;
        not_full_.notify_all();
    }
    // Waits while the queue is full; false (the job is handed back) when no receiver is left.
    bool push(Job& job) {
        std::unique_lock g(lock_);
        not_full_.wait(g, [&] { return jobs_.size() < capacity_ || receivers_ == 0; });
        if (receivers_ == 0 || closed_) return false;
        jobs_.push_back(std::move(job));
        not_empty_.notify_one();
        return true;
    }
    // Waits for the next job; none once the queue is closed and empty.
    std::optional<Job> pop() {
        std::unique_lock g(lock_);
        not_empty_.wait(g, [&] { return !jobs_.empty() || closed_; });
        if (jobs_.empty()) return std::nullopt;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        not_full_.notify_one();
        return job;
    }
    // Ends the sending side: what is queued is still handed out.
    void close() {
        std::lock_guard g(lock_);
        closed_ = true;
        not_empty_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<Job> jobs_;
    std::size_t capacity_;
    std::size_t receivers_ = 0;
    bool closed_ = false;
};

}  // namespace qvwin
