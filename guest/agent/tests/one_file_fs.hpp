// Test support: a FUSE file system of one read-only file whose reads the subclass answers, for
// disks that stop responding or fail. The loop is stopped and the file system unmounted when the
// fixture goes away, also when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "fuse_test_mount.hpp"

struct fuse_req;

namespace vellumd::testing {

class OneFileFs {
public:
    static constexpr const char* kFileName = "data.bin";

    OneFileFs(const OneFileFs&) = delete;
    OneFileFs& operator=(const OneFileFs&) = delete;
    virtual ~OneFileFs();

    // Whether mounting worked (needs root and /dev/fuse).
    bool ok() const { return mount_.ok(); }
    const std::string& mount_point() const { return mount_.mount_point(); }
    std::string file_path() const { return mount_.mount_point() + "/" + kFileName; }
    long long file_size() const { return file_size_; }

    // Called from the FUSE loop with size already cut at the end of the file.
    virtual void on_read(fuse_req* request, std::size_t size, off_t offset) = 0;

protected:
    explicit OneFileFs(long long file_size);
    // Mounts and starts the loop; subclasses call it once they are ready to answer reads.
    void start(const char* name);
    // Stops the loop and unmounts; subclasses call it first in their destructor.
    void stop();

private:
    long long file_size_;
    FuseTestMount mount_;
};

}  // namespace vellumd::testing
