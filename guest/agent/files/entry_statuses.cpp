#include "guest/agent/files/entry_statuses.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

namespace vellumd {

namespace {

void status_from_statx(const struct statx& sx, EntryStatus& status) {
    status.mode = sx.stx_mode;
    status.size = static_cast<long long>(sx.stx_size);
    status.mtime = sx.stx_mtime.tv_sec;
    status.atime = sx.stx_atime.tv_sec;
    status.has_btime = (sx.stx_mask & STATX_BTIME) != 0;
    status.btime = status.has_btime ? sx.stx_btime.tv_sec : 0;
    status.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
                        (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Below this a thread costs about what it saves.
constexpr std::size_t kSharedFrom = 256;
// Taken a run at a time: a thread the scheduler holds back leaves the rest to the other.
constexpr std::size_t kRun = 64;

struct SharedReads {
    int dirfd;
    StatusRead* entries;
    std::size_t count;
    std::atomic<std::size_t> next{0};
};

void read_runs(SharedReads& shared) {
    for (;;) {
        const std::size_t start = shared.next.fetch_add(kRun, std::memory_order_relaxed);
        if (start >= shared.count) return;
        const std::size_t end = std::min(start + kRun, shared.count);
        for (std::size_t i = start; i < end; ++i) {
            StatusRead& entry = shared.entries[i];
            entry.error = entry_status_at(shared.dirfd, entry.name, entry.status);
        }
    }
}

}  // namespace

int entry_status_at(int dirfd, const char* name, EntryStatus& status) {
    struct statx sx {};
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return errno != 0 ? errno : EIO;
    }
    status_from_statx(sx, status);
    return 0;
}

void read_entry_statuses(int dirfd, StatusRead* entries, std::size_t count) {
    SharedReads shared{dirfd, entries, count};
    std::thread helper;
    if (count >= kSharedFrom) {
        // Without a second thread the reads are all made here.
        try {
            helper = std::thread(read_runs, std::ref(shared));
        } catch (...) {
        }
    }
    read_runs(shared);
    if (helper.joinable()) helper.join();
}

}  // namespace vellumd
