#define FUSE_USE_VERSION 35
#include "failing_disk_fs.hpp"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "agent_harness.hpp"

namespace vellumd::testing {

FailingDiskFs::FailingDiskFs(const std::string& image) : FailingDiskFs(read_file(image), true) {}

FailingDiskFs::FailingDiskFs(std::string data, bool)
    : OneFileFs(static_cast<long long>(data.size())), data_(std::move(data)) {
    start("vellumd-failing-disk");
}

FailingDiskFs::~FailingDiskFs() { stop(); }

void FailingDiskFs::fail_range(long long offset, long long length) {
    std::lock_guard guard(lock_);
    bad_.emplace_back(offset, length);
}

void FailingDiskFs::clear_failures() {
    std::lock_guard guard(lock_);
    bad_.clear();
}

void FailingDiskFs::on_read(fuse_req* request, std::size_t size, off_t offset) {
    int delay = delay_ms_.load();
    if (delay > 0 && static_cast<long long>(size) >= slow_from_bytes_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    {
        std::lock_guard guard(lock_);
        for (const auto& [start, length] : bad_) {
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
