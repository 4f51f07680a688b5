// Test support for the recovery worker: a recording sink for its updates, pickers answered
// from test values, a clock tests move forward, the worker thread itself, and the fixture that
// runs it against the real rescue engine, hosted VM and guest agent.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/recovery/worker/worker.hpp"
#include "apps/recovery/worker/worker_loop.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"

namespace apps::testing {

using namespace std::chrono_literals;

// The kind's name as the window's update table writes it.
inline std::string_view update_name(const UiUpdateKind& update) {
    static constexpr std::string_view kNames[] = {
        "show_error", "show_disks_page", "begin_busy", "end_busy", "show_engine_ready",
        "show_engine_not_ready", "show_disk_list", "show_volume_list_ready", "clear_status_line",
        "show_status_line", "show_status_text", "clear_found_items", "show_found_items",
        "show_result_header", "show_results_error", "end_session_behind", "ask_release_disk",
        "close_release_disk", "cancel_release_disk", "start_scan_page", "retranslate_scan_page",
        "update_scan_progress",
        "show_opening_found_partition", "show_partition_search_end", "show_scan_finishing",
        "show_forget_result", "show_feedback_result", "offer_update", "show_sort_state",
        "show_listing", "refresh_listing", "show_preview_info", "show_preview_wait", "show_preview_text",
        "show_preview_image", "retranslate_preview_details", "start_copy", "copy_progress",
        "end_copy", "show_health", "retranslate_health", "open_imaging", "show_imaging", "use_image_done",
        "open_leave_results", "close_leave_results", "end_session_done", "clear_error",
        "start_error_action", "show_crumbs", "show_browse_message", "show_listing_wait",
        "retranslate_error"};
    static_assert(std::size(kNames) == std::variant_size_v<UiUpdateKind>);
    return kNames[update.index()];
}

// Every update the worker posted, in order; safe to read while the worker runs.
class UpdateLog {
  public:
    PostUpdate poster() {
        return [this](UiUpdateKind update) {
            // No window here: rows are as good as drawn once posted.
            if (const auto* shown = std::get_if<update::ShowListing>(&update); shown && shown->drawn)
                shown->drawn->drawn();
            std::lock_guard lock(mutex_);
            updates_.push_back(std::move(update));
            arrived_.notify_all();
        };
    }
    // How many updates arrived so far: a mark to look from.
    std::size_t mark() const {
        std::lock_guard lock(mutex_);
        return updates_.size();
    }
    std::vector<UiUpdateKind> since(std::size_t mark = 0) const {
        std::lock_guard lock(mutex_);
        return {updates_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, updates_.size())),
                updates_.end()};
    }
    std::vector<std::string> names_since(std::size_t mark = 0) const {
        std::vector<std::string> names;
        for (const auto& u : since(mark)) names.emplace_back(update_name(u));
        return names;
    }
    // The kinds' names in one line, for failure messages.
    std::string names_text(std::size_t mark = 0) const {
        std::string text;
        for (const auto& name : names_since(mark)) text += (text.empty() ? "" : " ") + name;
        return text;
    }
    // The first update of kind K from `mark` on that passes `test`, waiting up to `limit`.
    template <typename K>
    std::optional<K> wait_for(std::size_t mark, std::function<bool(const K&)> test = {},
                              std::chrono::milliseconds limit = 30s) const {
        std::unique_lock lock(mutex_);
        std::optional<K> found;
        arrived_.wait_for(lock, limit, [&] {
            for (std::size_t i = mark; i < updates_.size(); ++i) {
                const K* update = std::get_if<K>(&updates_[i]);
                if (update != nullptr && (!test || test(*update))) {
                    found = *update;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    template <typename K>
    std::vector<K> all_of(std::size_t mark = 0) const {
        std::vector<K> out;
        for (const auto& u : since(mark))
            if (const K* k = std::get_if<K>(&u)) out.push_back(*k);
        return out;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<UiUpdateKind> updates_;
};

// The steady clock moved forward by what the test asks.
class FakeClock {
  public:
    NowFn now() {
        return [this] { return Clock::now() + std::chrono::milliseconds(ahead_ms_.load()); };
    }
    void advance(std::chrono::milliseconds by) { ahead_ms_ += by.count(); }

  private:
    std::atomic<std::int64_t> ahead_ms_{0};
};

// What the user answers in the folder and file dialogs; none is a cancel.
struct PickerAnswers {
    std::optional<std::string> folder;
    std::optional<std::string> file;
    std::vector<std::string> titles;  // the dialogs shown, in order
    std::vector<FileFilter> last_filters;

    WorkerPickers pickers() {
        return WorkerPickers{
            [this](const std::string& title) {
                titles.push_back(title);
                return folder;
            },
            [this](const std::string& title, const std::vector<FileFilter>& filters) {
                titles.push_back(title);
                last_filters = filters;
                return file;
            }};
    }
};

// The worker thread, as the shell starts it, with the test's sink, answers and clock;
// `prepare` runs on the worker thread before the first command is served.
class WorkerRun {
  public:
    WorkerRun(UpdateLog& log, PickerAnswers& answers, FakeClock& clock,
              std::vector<std::string> image_paths = {},
              std::function<void(Worker&)> prepare = {},
              std::shared_ptr<std::atomic<bool>> export_cancel = nullptr) {
        auto [sender, receiver] = CommandChannel::open();
        sender_.emplace(std::move(sender));
        WorkerStart start{std::move(receiver), log.poster(), answers.pickers(),
                          std::move(image_paths),
                          export_cancel ? std::move(export_cancel)
                                        : std::make_shared<std::atomic<bool>>(false)};
        ended_ = ended_promise_.get_future();
        thread_ = std::thread([this, start = std::move(start), now = clock.now(),
                               prepare = std::move(prepare)]() mutable {
            Worker worker = new_worker(start, std::move(now));
            if (prepare) prepare(worker);
            serve_commands(worker, start.commands);
            ended_promise_.set_value();
        });
    }
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;
    ~WorkerRun() { (void)close(); }

    void send(WorkerCommand command) {
        ASSERT_TRUE(sender_) << "the channel is closed";
        EXPECT_TRUE(sender_->send(std::move(command)));
    }
    // A further sending end, for a link of the shell's own; the loop ends only once every
    // sending end is gone.
    CommandChannel::Sender sender() const { return *sender_; }
    // Drops the last sender, as the shell does when it quits; true when the thread ended
    // within `limit`.
    bool close(std::chrono::milliseconds limit = 20s) {
        sender_.reset();
        if (!thread_.joinable()) return true;
        const bool ended = ended_.wait_for(limit) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the worker did not end after its channel closed";
        thread_.join();
        return ended;
    }

  private:
    std::optional<CommandChannel::Sender> sender_;
    std::promise<void> ended_promise_;
    std::future<void> ended_;
    std::thread thread_;
};

// A worker without its thread, for handlers called straight from a test, in a private host
// root with no engine: a call that needs the engine fails at once.
class BareWorker : public ::testing::Test {
  protected:
    Worker make_worker(std::vector<std::string> image_paths = {}) {
        WorkerStart start{CommandChannel::open().second, updates_.poster(), answers_.pickers(),
                          std::move(image_paths), nullptr};
        return new_worker(start, clock_.now());
    }
    // A rescue the session believes it holds.
    static void pretend_rescue(Worker& worker, std::vector<std::string> sources) {
        qvproto::RescueRecord rescue;
        rescue.id = "r1";
        rescue.sources = std::move(sources);
        worker.state.engine.rescue = std::move(rescue);
    }
    static Listing listing_with(std::vector<Crumb> crumbs, std::vector<DirEntry> rows = {}) {
        Listing listing;
        listing.crumbs = std::move(crumbs);
        listing.rows = std::move(rows);
        return listing;
    }

    qvwin::testing::TempHostRoot host_;
    UpdateLog updates_;
    PickerAnswers answers_;
    FakeClock clock_;
};

}  // namespace apps::testing
