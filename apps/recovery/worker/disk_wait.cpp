/*
 * Words a wait on the disk, reads a job's silence from its status, and runs the thread that posts
 * the line during a listing. The outermost ListingWait claims a flag in the worker's state, so
 * nested ones start no thread. Its destructor wakes and joins the thread before it reads shown_
 * and clears the flag.
 */
#include "apps/recovery/worker/disk_wait.hpp"

#include <charconv>

#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/guest_replies.hpp"

namespace apps {
namespace {

constexpr std::string_view kWaitingForDisk = "正在等待磁盘响应…（{0} 秒）";

}  // namespace

std::optional<std::string> disk_wait_line(std::chrono::steady_clock::duration waited) {
    if (waited < kDiskWaitShownAfter) return std::nullopt;
    // Seconds are cut, not rounded: a wait of 5.9 s reads as 5.
    return format_translated(kWaitingForDisk, std::chrono::duration_cast<std::chrono::seconds>(waited).count());
}

std::chrono::milliseconds job_disk_silence(const qvproto::TextMap& status) {
    const std::string text =
        qvproto::text_map_get(status, qvproto::job_status::device_silent_ms).value_or("");
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text must be a number: "7500" gives 7500 ms, while a missing field, "75x", "-1" or
    // an overflow gives zero.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms < 0) return {};
    return std::chrono::milliseconds(ms);
}

ListingWait::ListingWait(Worker& worker)
    : worker_(worker), post_(worker.post), outermost_(!worker.state.listing_wait_told),
      began_(std::chrono::steady_clock::now()) {
    if (!outermost_) return;
    worker.state.listing_wait_told = true;
    watcher_ = std::thread([this] { watch(); });
}

ListingWait::~ListingWait() {
    if (!outermost_) return;
    {
        // Without the lock, the watcher could test done_ just before it changes and miss the
        // wake-up.
        std::lock_guard guard(lock_);
        done_ = true;
    }
    changed_.notify_all();
    watcher_.join();
    worker_.state.listing_wait_told = false;
    // The listing's own line again, of what is now shown. The rows went out with the listing:
    // a large folder's rows are not made and compared again for a line.
    if (shown_) post_row_changes(worker_);
}

void ListingWait::watch() {
    std::unique_lock guard(lock_);
    // A listing that ends before the threshold posts nothing here and leaves shown_ false.
    if (changed_.wait_until(guard, began_ + kDiskWaitShownAfter, [&] { return done_; })) return;
    shown_ = true;
    do {
        if (auto line = disk_wait_line(std::chrono::steady_clock::now() - began_))
            post_(update::ShowListingWait{ui_text(*line)});
    } while (!changed_.wait_for(guard, std::chrono::seconds(1), [&] { return done_; }));
    post_(update::EndBusy{});
}

}  // namespace apps
