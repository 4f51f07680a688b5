// Test support: a FUSE folder of two names ("disk.img", "other.img") for one image file, whose
// gate can be shut. While it is shut, every lookup, attribute and open request waits unanswered
// (a path that hangs, as a network folder that stopped answering does); opening the gate
// answers them all. Reads of files already open are always answered. The folder is unmounted
// when it goes away, after the gate is opened, also when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fuse_test_mount.hpp"

struct fuse_req;

namespace engine::testing {

class GatedFolder {
public:
    GatedFolder(const std::filesystem::path& mount_point, const std::filesystem::path& image);
    GatedFolder(const GatedFolder&) = delete;
    GatedFolder& operator=(const GatedFolder&) = delete;
    ~GatedFolder();

    bool ok() const { return mount_.ok(); }
    std::filesystem::path path(const char* name) const { return mount_point_ / name; }

    void shut();
    void open();
    // Requests waiting at the shut gate.
    std::size_t waiting() const;

    // Called from the FUSE loop: runs `answer` now, or once the gate opens.
    void answer_or_hold(std::function<void()> answer);
    int image_fd() const { return image_fd_; }
    long long image_size() const { return image_size_; }

private:
    std::filesystem::path mount_point_;
    int image_fd_ = -1;
    long long image_size_ = 0;
    mutable std::mutex lock_;
    bool shut_ = false;
    std::vector<std::function<void()>> held_;
    // Last: the loop that answers through the members above ends first.
    vellumd::testing::FuseTestMount mount_;
};

}  // namespace engine::testing
