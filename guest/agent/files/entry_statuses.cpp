#include "guest/agent/files/entry_statuses.hpp"

#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace vellumd {

namespace {

void status_from_statx(const struct statx& sx, EntryStatus& status) {
    item_identity(sx, status.identity);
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
// A run in which this many reads slept waited on the disk: a run read from the cache sleeps in
// none, however long the scheduler holds the thread back.
constexpr long kSleepsOfAColdRun = 8;
// Set in the count of named entries once no more come.
constexpr std::size_t kAllNamed = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

// How often this thread gave the processor up to wait (not counting when it was made to).
long sleeps_of_this_thread() {
    rusage usage{};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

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
        const long slept = sleeps_of_this_thread();
        for (std::size_t i = start; i < end; ++i) {
            StatusRead& entry = entries_[i];
            entry.error = entry_status_at(dirfd_, entry.name, entry.status);
        }
        if (sleeps_of_this_thread() - slept >= kSleepsOfAColdRun) add_helper(false);
    }
}

PageStatusReads::~PageStatusReads() {
    // A page given up midway: the helpers stop at the entries already named.
    named_.fetch_or(kAllNamed, std::memory_order_release);
    named_.notify_all();
    join_helpers();
}

void PageStatusReads::add_helper(bool first_only) {
    std::lock_guard guard(helpers_lock_);
    if (helper_count_ >= kMostHelpers || (first_only && helper_count_ > 0)) return;
    // Without another thread the reads are made by those already reading.
    try {
        helpers_[helper_count_] = std::thread([this] { read_runs(); });
        ++helper_count_;
    } catch (...) {
    }
}

// After the last name: no helper starts from here on, and every one started has ended.
void PageStatusReads::join_helpers() {
    std::size_t started;
    {
        std::lock_guard guard(helpers_lock_);
        started = std::min(helper_count_, kMostHelpers);
        helper_count_ = kMostHelpers + 1;
    }
    for (std::size_t i = 0; i < started; ++i)
        if (helpers_[i].joinable()) helpers_[i].join();
}

void PageStatusReads::named(std::size_t count) {
    // Handed over a run at a time: waking a helper for each name would cost more than it saves.
    if (count % kRun != 0) return;
    named_.store(count, std::memory_order_release);
    if (count == kSharedFrom) add_helper(true);
    named_.notify_all();
}

void PageStatusReads::finish(std::size_t count) {
    named_.store(count | kAllNamed, std::memory_order_release);
    named_.notify_all();
    if (count >= kSharedFrom) add_helper(true);
    read_runs();
    join_helpers();
}

void item_identity(const struct statx& sx, char (&out)[64]) {
    if ((sx.stx_mask & STATX_BTIME) != 0) {
        std::snprintf(out, sizeof out, "%llu-%lld-%u", static_cast<unsigned long long>(sx.stx_ino),
                      static_cast<long long>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec);
    } else {
        std::snprintf(out, sizeof out, "%llu", static_cast<unsigned long long>(sx.stx_ino));
    }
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
