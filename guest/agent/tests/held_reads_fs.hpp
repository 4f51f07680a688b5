// Test support: a one-file FUSE file system whose reads can be held unanswered, standing in for a
// disk that stops responding. Held reads are answered, the loop stopped and the file system
// unmounted when the fixture goes away, also when a test fails half-way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse_session;
struct fuse_req;

namespace vellumd::testing {

class HeldReadsFs {
public:
    static constexpr const char* kFileName = "data.bin";
    static constexpr long long kFileSize = 16 << 20;

    // Mounts on a fresh directory; ok() tells whether that worked (needs root and /dev/fuse).
    HeldReadsFs();
    HeldReadsFs(const HeldReadsFs&) = delete;
    HeldReadsFs& operator=(const HeldReadsFs&) = delete;
    ~HeldReadsFs();

    bool ok() const { return session_ != nullptr && loop_.joinable(); }
    const std::string& mount_point() const { return mount_; }
    std::string file_path() const { return mount_ + "/" + kFileName; }

    // While holding, every read stays unanswered until release_all().
    void hold_reads(bool hold);
    // Answers every held read with zeros and stops holding new ones.
    void release_all();
    // Reads that reached the file system while holding (answered or not).
    int held_count() const;
    // Waits until at least n reads have been held; false after timeout_ms.
    bool wait_held(int n, int timeout_ms);

    // Called from the FUSE loop.
    void on_read(fuse_req* request, std::size_t size);

private:
    void loop();

    std::string dir_;
    std::string mount_;
    fuse_session* session_ = nullptr;
    int stop_fd_ = -1;
    std::thread loop_;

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

}  // namespace vellumd::testing
