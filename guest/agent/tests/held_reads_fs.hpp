// Test support: a one-file FUSE file system whose reads can be held unanswered, standing in for a
// disk that stops responding. Held reads are answered before the file system goes away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "one_file_fs.hpp"

namespace vellumd::testing {

class HeldReadsFs : public OneFileFs {
public:
    static constexpr long long kFileSize = 16 << 20;

    // Mounts on a fresh directory; ok() tells whether that worked.
    HeldReadsFs();
    ~HeldReadsFs() override;

    // While holding, every read stays unanswered until release_all().
    void hold_reads(bool hold);
    // Answers every held read with zeros and stops holding new ones.
    void release_all();
    // Reads that reached the file system while holding (answered or not).
    int held_count() const;
    // Waits until at least n reads have been held; false after timeout_ms.
    bool wait_held(int n, int timeout_ms);

    void on_read(fuse_req* request, std::size_t size, off_t offset) override;

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool holding_ = false;
    int held_total_ = 0;
    struct Held {
        fuse_req* request;
        std::size_t size;
    };
    std::vector<Held> held_;
};

// A read-only loop device over the FUSE file; `device` is empty when none could be had. Held
// reads are answered before detaching: a loop device cannot be detached while its reads are
// still in flight.
struct LoopOnHeldFile {
    HeldReadsFs& fs;
    std::string device;
    explicit LoopOnHeldFile(HeldReadsFs& held);
    ~LoopOnHeldFile();
};

}  // namespace vellumd::testing
