// Work that waits on the disk says so in the window: after a few seconds without an answer, a
// line that counts the wait a second at a time, from the disk's last answer. The copy, the
// listings, a scan and an imaging pass all tell it in these words.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apps/recovery/worker/worker.hpp"
#include "qvproto/text_map.hpp"

namespace apps {

// A wait on the disk this long is told.
inline constexpr std::chrono::seconds kDiskWaitShownAfter{5};

// The waiting line for a wait on the disk this long, in the window's language; none while it is
// shorter than kDiskWaitShownAfter.
std::optional<std::string> disk_wait_line(std::chrono::steady_clock::duration waited);

// How long the disk has left a job's reads unanswered, from the job's status.
std::chrono::milliseconds job_disk_silence(const qvproto::TextMap& status);

// While a listing (opening a volume, a folder or a result) waits on the disk, the window is busy
// and the listing's line counts the wait, from the listing's start; the listing's own line comes
// back when it ends. A listing inside another adds no line of its own, so the count goes on.
class ListingWait {
  public:
    explicit ListingWait(Worker& worker);
    ~ListingWait();
    ListingWait(const ListingWait&) = delete;
    ListingWait& operator=(const ListingWait&) = delete;

  private:
    void watch();

    Worker& worker_;
    PostUpdate post_;
    bool outermost_;
    std::chrono::steady_clock::time_point began_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    bool shown_ = false;
    std::thread watcher_;
};

}  // namespace apps
