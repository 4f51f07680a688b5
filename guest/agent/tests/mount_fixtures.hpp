// Shared pieces of the mount tests: volume images made without mounting them, loop devices the
// test attaches and detaches, and the image hash that shows a read-only mount wrote nothing.
#pragma once

#include <string>
#include <vector>

#include "agent_harness.hpp"

namespace vellumd::testing {

// Builds an image of the type holding the files of `content` (a folder), without mounting it.
bool make_volume_image(const std::string& path, const std::string& fstype, int size_mib, const std::string& label,
                       const std::string& content);
std::string sha256_of(const std::string& path);
// An agent with fake tools first on PATH that is given these block devices.
AgentOptions agent_with(const std::string& fake_bin, const std::vector<std::string>& devices);

// A loop device over an image, attached writable by the test and detached when it goes.
class TestLoop {
public:
    explicit TestLoop(const std::string& image);
    TestLoop(const TestLoop&) = delete;
    TestLoop& operator=(const TestLoop&) = delete;
    ~TestLoop();
    const std::string& path() const { return path_; }
    bool ok() const { return !path_.empty(); }
    // The kernel's read-only flag of the device.
    bool read_only() const;

private:
    std::string path_;
};

}  // namespace vellumd::testing
