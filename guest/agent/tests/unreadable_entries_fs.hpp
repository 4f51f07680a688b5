// Test support: a FUSE folder of many files listed in an order of its own, some of whose statuses
// cannot be read (their lookup fails with EIO). Every file's size tells which file it is. With a
// delay, each file's status is answered that long after it was asked, as a cold disk answers, and
// statuses asked meanwhile wait side by side. The loop is stopped and the file system unmounted when the
// fixture goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "fuse_test_mount.hpp"

namespace vellumd::testing {

class UnreadableEntriesFs {
public:
    static constexpr std::size_t kEntries = 3000;

    explicit UnreadableEntriesFs(std::chrono::microseconds lookup_delay = std::chrono::microseconds(0));
    ~UnreadableEntriesFs();
    UnreadableEntriesFs(const UnreadableEntriesFs&) = delete;
    UnreadableEntriesFs& operator=(const UnreadableEntriesFs&) = delete;

    // Whether mounting worked (needs root and /dev/fuse).
    bool ok() const { return mount_.ok(); }
    const std::string& mount_point() const { return mount_.mount_point(); }

    // The file at place `position` of the folder's own order.
    static std::size_t file_at(std::size_t position) { return (position * 7 + 11) % kEntries; }
    static std::string name_of(std::size_t file);
    static long long size_of(std::size_t file) { return static_cast<long long>(file) * 3 + 1; }
    static bool unreadable(std::size_t file) { return file % 500 == 123; }

    // The most status reads that waited for their answer at one time since the last call.
    std::size_t take_most_in_flight();

    // Answers the status read of inode `ino` after the delay (or at once without one).
    void answer_later(void* request, std::uint64_t ino);

private:
    void answer_when_due();

    struct Due {
        std::chrono::steady_clock::time_point at;
        void* request;
        std::uint64_t ino;
    };
    std::chrono::microseconds delay_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Due> due_;
    std::size_t most_in_flight_ = 0;
    bool stopping_ = false;
    std::thread answering_;
    FuseTestMount mount_;
};

}  // namespace vellumd::testing
