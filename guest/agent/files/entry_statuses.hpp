// The status of a folder's entry, and of many entries of one folder. In a large folder each costs
// a status read, most of it the system call's own entry: a second thread shares the reads where
// there are many.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace vellumd {

struct EntryStatus {
    std::uint32_t mode = 0;
    long long size = 0;
    long long mtime = 0;
    long long atime = 0;
    long long btime = 0;
    bool has_btime = false;
    // A mount point, or unknown: its attribute is read through an open below the parent, which
    // does not cross into the mounted volume.
    bool mount_root = true;
    // Which file this is, for a writer that must reach the file it opened and no other of its
    // name: the inode and its birth time (an inode number alone comes back for the next file).
    char identity[64] = "";
};

// The identity of the file a status describes, as EntryStatus::identity.
void item_identity(const struct statx& sx, char (&out)[64]);

// Status of name below dirfd without following links, birth time included when the kernel knows it.
int entry_status_at(int dirfd, const char* name, EntryStatus& status);

struct StatusRead {
    const char* name = nullptr;  // one entry below the folder
    EntryStatus status;
    int error = 0;  // why the status could not be read; 0 when it was
};

// Reads the statuses of a page's entries below dirfd while the folder is still being read: the
// names already read are handed over as they come, and a second thread (where there are many)
// reads their statuses while the reading of the folder waits on the disk. A run of reads that
// slept on the disk calls in one more thread, up to eight in all: on a cold disk each read waits
// for its own round trip, and several waits overlap.
class PageStatusReads {
  public:
    PageStatusReads(int dirfd, StatusRead* entries) : dirfd_(dirfd), entries_(entries) {}
    ~PageStatusReads();
    PageStatusReads(const PageStatusReads&) = delete;
    PageStatusReads& operator=(const PageStatusReads&) = delete;
    // The first `count` entries have their names (the entries' places do not move).
    void named(std::size_t count);
    // No more names come: the statuses left are read here too; every one is read on return.
    void finish(std::size_t count);

  private:
    static constexpr std::size_t kMostHelpers = 7;
    void read_runs();
    // One more helper; with first_only, only where none started yet.
    void add_helper(bool first_only);
    void join_helpers();
    int dirfd_;
    StatusRead* entries_;
    std::atomic<std::size_t> named_{0};  // entries with names; the top bit once no more come
    std::atomic<std::size_t> next_{0};   // the first entry no thread took yet
    std::mutex helpers_lock_;            // guards the two below
    std::thread helpers_[kMostHelpers];
    std::size_t helper_count_ = 0;       // kMostHelpers + 1 once no more may start
};

}  // namespace vellumd
