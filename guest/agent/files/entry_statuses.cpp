#include "guest/agent/files/entry_statuses.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
// Set in the count of named entries once no more come.
constexpr std::size_t kAllNamed = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

}  // namespace

// Reads the statuses of runs taken in turn, each once its entries have names, until none are left.
void PageStatusReads::read_runs() {
    for (;;) {
        const std::size_t start = next_.fetch_add(kRun, std::memory_order_relaxed);
        std::size_t end = start + kRun;
        std::size_t seen = named_.load(std::memory_order_acquire);
        while ((seen & kAllNamed) == 0 && seen < end) {
            named_.wait(seen, std::memory_order_acquire);
            seen = named_.load(std::memory_order_acquire);
        }
        end = std::min(end, seen & ~kAllNamed);
        if (start >= end) return;
        for (std::size_t i = start; i < end; ++i) {
            StatusRead& entry = entries_[i];
            entry.error = entry_status_at(dirfd_, entry.name, entry.status);
        }
    }
}

PageStatusReads::~PageStatusReads() {
    if (!helper_.joinable()) return;
    // A page given up midway: the helper stops at the entries already named.
    named_.fetch_or(kAllNamed, std::memory_order_release);
    named_.notify_all();
    helper_.join();
}

void PageStatusReads::start_helper() {
    // Without a second thread the reads are all made by the caller at the end.
    try {
        helper_ = std::thread([this] { read_runs(); });
    } catch (...) {
    }
}

void PageStatusReads::named(std::size_t count) {
    // Handed over a run at a time: waking the helper for each name would cost more than it saves.
    if (count % kRun != 0) return;
    named_.store(count, std::memory_order_release);
    if (helper_.joinable())
        named_.notify_one();
    else if (count == kSharedFrom)
        start_helper();
}

void PageStatusReads::finish(std::size_t count) {
    named_.store(count | kAllNamed, std::memory_order_release);
    if (helper_.joinable())
        named_.notify_all();
    else if (count >= kSharedFrom)
        start_helper();
    read_runs();
    if (helper_.joinable()) helper_.join();
}

int entry_status_at(int dirfd, const char* name, EntryStatus& status) {
    struct statx sx {};
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return errno != 0 ? errno : EIO;
    }
    status_from_statx(sx, status);
    return 0;
}

}  // namespace vellumd
