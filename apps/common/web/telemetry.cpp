/*
 * Turns moments in the application's run into events in the spool, from which the sender started
 * by record_app_launch is fed. Events pass through record_event, which checks the user's setting
 * and the service's pause before it stores anything. Each change to the spool opens it, edits it
 * and saves it under spool_lock, so that concurrent changes do not overwrite each other. The
 * once-per-run events go through first_time_this_run first.
 */
#include "apps/common/web/telemetry.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "apps/common/desktop/desktop_registry.hpp"
#include "apps/common/desktop/local_time.hpp"
#include "apps/common/desktop/settings.hpp"
#include "apps/common/web/product_info.hpp"
#include "apps/common/web/telemetry_sender.hpp"
#include "apps/common/web/telemetry_spool.hpp"
#include "apps/common/web/web_text.hpp"
#include "qvproto/reason_codes.hpp"

namespace apps {
namespace {

constexpr std::size_t kPropLimit = 16;
constexpr std::size_t kPropValueChars = 64;

qvproto::JsonValue make_event(std::string_view name, std::int64_t now, const EventProps& props) {
    qvproto::JsonValue values = qvproto::JsonValue::object();
    // Properties after the sixteenth are dropped, and longer values are cut to their first 64
    // characters; names are kept whole.
    std::size_t kept = std::min(props.size(), kPropLimit);
    for (std::size_t i = 0; i < kept; ++i) {
        put_member(values, props[i].first, first_chars(props[i].second, kPropValueChars));
    }
    qvproto::JsonValue event = qvproto::JsonValue::object();
    put_member(event, "name", name);
    put_member(event, "ts", now);
    put_member(event, "props", std::move(values));
    return event;
}

}  // namespace

std::int64_t local_date_number() {
    CivilTime date = civil_from_unix(local_now_seconds());
    // 9 March 2025 becomes 20250309.
    return date.year * 10'000 + date.month * 100 + date.day;
}

// The setting is read afresh every time, so switching takes effect at once.
void record_event(std::string_view name, const EventProps& props) {
    if (!telemetry_enabled()) return;
    std::lock_guard lock(spool_lock());
    auto spool = open_spool();
    if (!spool) return;
    std::int64_t now = unix_seconds_now();
    // The service asked for a pause; what happens meanwhile is not kept.
    if (spool->off_until > now) return;
    spool->events.push_back(make_event(name, now, props));
    if (spool->events.size() > kSpoolEventLimit) {
        // The oldest events sit at the front and go first: with three too many, the first three
        // are removed and the new one stays.
        spool->events.erase(spool->events.begin(),
                            spool->events.begin() + static_cast<std::ptrdiff_t>(spool->events.size() - kSpoolEventLimit));
    }
    save_spool(*spool);
}

void record_app_launch(std::string_view app_key) {
    // Stops a repeated call before it can record a second launch or start the sender again.
    if (!set_telemetry_context(app_key)) return;
    record_app_launch_event();
    start_telemetry_sender();
}

void record_app_launch_event() {
    if (!telemetry_enabled()) return;
    std::int64_t today = local_date_number();
    std::int64_t remembered = 0;
    {
        // This scope ends before record_event is called, because that function takes spool_lock
        // itself. The stored day is read before it is replaced, as the event needs the earlier
        // value.
        std::lock_guard lock(spool_lock());
        auto spool = open_spool();
        if (!spool) return;
        remembered = spool->day;
        spool->day = today;
        save_spool(*spool);
    }
    // Any difference counts, so a calendar set back also makes a first launch of the day.
    record_event("app_launch", {{"first_today", remembered != today ? "1" : "0"}});
}

void record_app_quit() {
    const TelemetryContext* context = telemetry_context();
    if (context == nullptr) return;
    auto elapsed = std::chrono::steady_clock::now() - context->started;
    // Whole minutes, rounded down: 59 seconds give 0 and 119 give 1. The steady clock keeps
    // changes to the system time out of the result.
    auto minutes = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() / 60;
    record_event("app_quit", {{"minutes", std::to_string(minutes)}});
}

void record_engine_ready(std::chrono::steady_clock::time_point start) {
    // The name is used up even when statistics are off, so switching them on later in the same run
    // does not bring this event back.
    if (!first_time_this_run("engine_ready")) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    record_event("engine_ready", {{"ms", std::to_string(ms)}});
}

std::string_view engine_failure_reason(std::string_view reason) {
    if (reason == qvproto::reason::kVmpReboot) return "reboot_required";
    if (reason == qvproto::reason::kVirtOff) return "virtualization_off";
    if (reason == qvproto::reason::kVmpOff) return "vmp_off";
    // Any reason not listed, an empty one included, is reported under this general word, so the
    // engine's own text does not enter the event.
    return "engine_error";
}

void engine_failure_event(std::int32_t code, std::string_view reason) {
    // Just the first failure of a run is recorded; later ones are dropped even with another code
    // or reason.
    if (!first_time_this_run("engine_unavailable")) return;
    record_event("engine_unavailable",
                 {{"reason", std::string(engine_failure_reason(reason))}, {"code", std::to_string(code)}});
}

bool set_telemetry(bool on) {
    // Read before the new value overwrites it, since only a change from unset or 0 to on is worth
    // an event.
    auto previous = reg_get_dword(kSettingsKey, kTelemetrySetting);
    bool stored = reg_set_dword(kSettingsKey, kTelemetrySetting, on ? 1 : 0).has_value();
    if (on) {
        // The setting has to be stored by now, because record_event reads it again and would
        // discard the event while it is still off.
        if (stored && !(previous && *previous != 0)) record_event("telemetry_on", {});
        return stored;
    }
    // Switching off forgets what was waiting to be sent, whether or not the switch was stored.
    std::lock_guard lock(spool_lock());
    if (auto spool = open_spool()) {
        // Only the waiting events go; the remembered day and the pause stay in the spool.
        spool->events.clear();
        save_spool(*spool);
    }
    return stored;
}

bool first_time_this_run(std::string_view name) {
    static std::mutex lock;
    static std::set<std::string, std::less<>> seen;
    // Looking up and inserting happen under one lock, so of several threads asking for the same
    // name exactly one gets true.
    std::lock_guard guard(lock);
    return seen.emplace(name).second;
}

}  // namespace apps
