/*
 * Drains the event spool to the service in batches from one detached background thread, and tells
 * whether a region code lies outside a fixed list. Each round copies a batch under the spool lock,
 * posts it with the lock released, then opens the spool again and removes what was sent. The
 * thread and the function that stops it share one control block, guarded by its own mutex. Sending
 * does nothing until the telemetry context is set.
 */
#include "apps/common/web/telemetry_sender.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apps/common/desktop/settings.hpp"
#include "apps/common/web/machine_identity.hpp"
#include "apps/common/web/service_client.hpp"
#include "apps/common/web/telemetry_spool.hpp"

namespace apps {
namespace {

constexpr std::uint32_t kTelemetryTimeoutMs = 15'000;
// Seven days: 7 * 24 * 3600 = 604,800.
constexpr std::int64_t kServiceStopSeconds = 604'800;
constexpr auto kSenderInterval = std::chrono::seconds(900);

// Compared byte for byte, so a region has to come in as two upper-case letters to match.
constexpr std::array<std::string_view, 32> kEeaRegions = {
    "AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU", "IE", "IT", "LV",
    "LT", "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE", "IS", "LI", "NO", "GB", "CH"};

// The condition variable serves both directions: it wakes the sender to stop and tells the stopper
// that the loop has ended. Nothing resets stop, so no sender starts after a stop request.
struct SenderControl {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool running = false;
};

// Never destroyed: the sender may still be sending while the process ends.
SenderControl& sender_control() {
    static auto* control = new SenderControl;
    return *control;
}

// Events recorded while the batch was on its way stay behind the sent ones.
void drop_sent_prefix(qvproto::JsonArray& events, const qvproto::JsonArray& batch) {
    std::size_t matched = 0;
    // Events are compared by their JSON text, in order, up to the first difference. With batch [a,
    // b] and spool [a, b, c] two match and c stays; if the spool has become [b, c], nothing
    // matches and nothing is erased.
    while (matched < events.size() && matched < batch.size() &&
           qvproto::write_json(events[matched]) == qvproto::write_json(batch[matched])) {
        ++matched;
    }
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(matched));
}

}  // namespace

void send_telemetry() {
    const TelemetryContext* context = telemetry_context();
    if (context == nullptr) return;
    // At most 5 * 100 = 500 events go out per call. The setting is read again each round, so
    // switching telemetry off takes effect between batches.
    for (int round = 0; round < kTelemetryBatchesPerWakeup; ++round) {
        if (!telemetry_enabled()) return;
        qvproto::JsonArray batch;
        {
            std::lock_guard lock(spool_lock());
            auto spool = open_spool();
            if (!spool || spool->off_until > unix_seconds_now()) return;
            std::size_t count = std::min(spool->events.size(), kTelemetryBatchSize);
            batch.assign(spool->events.begin(), spool->events.begin() + static_cast<std::ptrdiff_t>(count));
        }
        if (batch.empty()) return;

        qvproto::JsonValue body = service_request_body(context->app_key);
        put_member(body, "events", qvproto::JsonValue(batch));
        auto answer = post_service_json("/api/app/telemetry", context->app_key, body, kTelemetryTimeoutMs);
        // Kept for the next wake-up when the service could not take it; a refused batch is
        // dropped so it is not sent forever.
        if (!answer && is_transient_failure(answer.error())) return;
        bool stop = false;
        if (answer) {
            const qvproto::JsonValue* enabled = qvproto::object_get(*answer, "enabled");
            // Only a boolean false stops the sending; a missing member or one of another type
            // leaves it on.
            stop = enabled != nullptr && enabled->as_bool() != nullptr && !*enabled->as_bool();
        }

        std::lock_guard lock(spool_lock());
        // The file may have changed during the post, so it is read afresh; saving the earlier copy
        // would lose newly recorded events.
        auto spool = open_spool();
        if (!spool) return;
        drop_sent_prefix(spool->events, batch);
        if (stop) {
            spool->off_until = unix_seconds_now() + kServiceStopSeconds;
            // Events recorded during the post go too.
            spool->events.clear();
            save_spool(*spool);
            return;
        }
        save_spool(*spool);
    }
}

void start_telemetry_sender() {
    SenderControl& control = sender_control();
    {
        std::lock_guard lock(control.mutex);
        if (control.running || control.stop) return;
        // Set before the thread exists, so a second start returns early and a stop issued at once
        // still waits for this thread.
        control.running = true;
    }
    std::thread([&control] {
        for (;;) {
            send_telemetry();
            std::unique_lock lock(control.mutex);
            // A stop requested during a send is seen here before any waiting, because the
            // predicate is checked first. A timeout yields false and starts the next send.
            if (control.wake.wait_for(lock, kSenderInterval, [&] { return control.stop; })) break;
        }
        std::lock_guard lock(control.mutex);
        control.running = false;
        control.wake.notify_all();
    }).detach();
}

// A send in progress isn't interrupted; false means the sender was still running at the deadline.
bool stop_telemetry_sender(std::chrono::steady_clock::time_point deadline) {
    SenderControl& control = sender_control();
    std::unique_lock lock(control.mutex);
    control.stop = true;
    control.wake.notify_all();
    return control.wake.wait_until(lock, deadline, [&] { return !control.running; });
}

bool region_outside_eea(std::string_view region) {
    // An empty region is unknown and counts as not outside.
    return !region.empty() && std::find(kEeaRegions.begin(), kEeaRegions.end(), region) == kEeaRegions.end();
}

bool region_outside_eea() { return region_outside_eea(user_region()); }

}  // namespace apps
