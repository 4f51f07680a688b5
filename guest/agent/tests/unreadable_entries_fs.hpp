// Test support: a FUSE folder of many files listed in an order of its own, some of whose statuses
// cannot be read (their lookup fails with EIO). Every file's size tells which file it is. The
// loop is stopped and the file system unmounted when the fixture goes away.
#pragma once

#include <cstddef>
#include <string>

#include "fuse_test_mount.hpp"

namespace vellumd::testing {

class UnreadableEntriesFs {
public:
    static constexpr std::size_t kEntries = 3000;

    UnreadableEntriesFs();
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

private:
    FuseTestMount mount_;
};

}  // namespace vellumd::testing
