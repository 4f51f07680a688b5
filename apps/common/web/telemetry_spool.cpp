/*
 * Keeps the spool as one JSON file per app key and holds the process-wide context that names it.
 * Callers set the context once, then take the spool lock, open the spool, change the returned copy
 * and save it. Opening and saving don't take the lock themselves, so the caller must hold it
 * across the whole sequence.
 */
#include "apps/common/web/telemetry_spool.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "apps/common/desktop/app_log.hpp"

namespace apps {
namespace {

namespace fs = std::filesystem;

std::once_flag g_context_once;
std::optional<TelemetryContext> g_context;
// Lets readers test for the context without going through the once flag.
std::atomic<bool> g_context_set{false};

std::int64_t saturating_integer(const qvproto::JsonValue& spool, std::string_view key) {
    const qvproto::JsonValue* member = qvproto::object_get(spool, key);
    const double* number = member != nullptr ? member->as_number() : nullptr;
    if (number == nullptr || std::isnan(*number)) return 0;
    // The limit is exact as a double, while the largest int64 is not. Casting a double outside the
    // int64 range is undefined, so such values are clamped first; 1e30 gives the int64 maximum.
    constexpr double kLimit = 9'223'372'036'854'775'808.0;  // 2^63
    if (*number >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (*number <= -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*number);
}

}  // namespace

bool set_telemetry_context(std::string_view app_key) {
    bool first = false;
    std::call_once(g_context_once, [&] {
        g_context = TelemetryContext{std::string(app_key), std::chrono::steady_clock::now()};
        // Stored after the context is filled; the release pairs with the acquire in
        // telemetry_context(), so a reader that sees true also sees the complete context.
        g_context_set.store(true, std::memory_order_release);
        first = true;
    });
    return first;
}

const TelemetryContext* telemetry_context() {
    return g_context_set.load(std::memory_order_acquire) ? &*g_context : nullptr;
}

std::mutex& spool_lock() {
    static std::mutex lock;
    return lock;
}

std::optional<TelemetrySpool> open_spool() {
    const TelemetryContext* context = telemetry_context();
    if (context == nullptr) return std::nullopt;
    auto base = local_app_data();
    if (!base) return std::nullopt;
    fs::path folder = *base / "Kestrelvane";
    std::error_code ec;
    // An error here isn't reported: the file then fails to open below and the spool comes back
    // empty, with its path set.
    fs::create_directories(folder, ec);
    TelemetrySpool spool;
    spool.path = folder / fmt::format("telemetry-{}.json", context->app_key);
    std::ifstream in(spool.path, std::ios::binary);
    if (!in) return spool;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = qvproto::parse_json(text);
    if (!parsed || !parsed->is_object()) return spool;
    spool.day = saturating_integer(*parsed, "day");
    spool.off_until = saturating_integer(*parsed, "off_until");
    // Iterating the parsed object gives mutable access, so the event array can be moved out
    // instead of copied.
    for (auto& [key, value] : *parsed->as_object()) {
        if (key != "events") continue;
        if (qvproto::JsonArray* list = value.as_array()) spool.events = std::move(*list);
        break;
    }
    return spool;
}

void save_spool(const TelemetrySpool& spool) {
    qvproto::JsonValue object = qvproto::JsonValue::object();
    put_member(object, "day", spool.day);
    put_member(object, "off_until", spool.off_until);
    put_member(object, "events", qvproto::JsonValue(spool.events));
    fs::path temporary = spool.path;
    // Swaps the last extension, so telemetry-x.json is written as telemetry-x.tmp in the same
    // folder, which lets the rename replace the file without copying across volumes.
    temporary.replace_extension("tmp");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << qvproto::write_json(object);
        // Closed explicitly so that a failed flush shows in the stream state before the old file
        // is replaced.
        out.close();
        if (!out) return;
    }
    std::error_code ec;
    fs::rename(temporary, spool.path, ec);
}

std::int64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : seconds;
}

}  // namespace apps
