#include "guest/agent/files/entry_statuses.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vellumd {

namespace {

// Below this many entries a thread costs more than it saves.
constexpr std::size_t kEntriesPerHelper = 512;
constexpr std::size_t kMostThreads = 4;
// Entries taken at a time: a thread the scheduler holds back leaves the rest to the others.
constexpr std::size_t kChunk = 64;

std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

void read_entry_statuses(int dirfd, StatusRead* reads, std::size_t count) {
    std::atomic<std::size_t> next{0};
    auto read_chunks = [&] {
        for (;;) {
            const std::size_t from = next.fetch_add(kChunk, std::memory_order_relaxed);
            if (from >= count) return;
            for (std::size_t i = from; i < std::min(count, from + kChunk); ++i)
                reads[i].error = entry_status_at(dirfd, reads[i].name, reads[i].status);
        }
    };
    const std::size_t threads = std::min({usable_processors(), kMostThreads, 1 + count / kEntriesPerHelper});
    std::vector<std::thread> helpers;
    if (threads > 1) {
        // Helpers never take the stop signals, which belong to the accept loop.
        sigset_t stop, saved;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, &saved);
        try {
            helpers.reserve(threads - 1);
            for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(read_chunks);
        } catch (...) {
            // Fewer threads, or none: this one reads what they would have.
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    read_chunks();
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace vellumd
