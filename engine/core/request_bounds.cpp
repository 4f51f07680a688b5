#include "engine/core/request_bounds.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace engine {
namespace {

using std::chrono::milliseconds;
using qvproto::GuestOp;

// A number as the guest reads it: the default when missing or not a number, then held to its range.
long long guest_number(const qvproto::TextMap& form, std::string_view key, long long fallback, long long minimum,
                       long long maximum) {
    auto text = qvproto::text_map_get(form, key);
    if (!text || text->empty()) return fallback;
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '-' || digits.front() == '+') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || end != digits.data() + digits.size()) return fallback;
    if (ec == std::errc::result_out_of_range) return negative ? minimum : maximum;
    if (negative) value = -value;
    return std::clamp(value, minimum, maximum);
}

bool is(std::uint16_t command, GuestOp op) { return command == static_cast<std::uint16_t>(op); }

}  // namespace

RequestBound request_bound(const qvproto::GuestMessage& request, milliseconds silent_limit) {
    const bool reads = is(request.command, GuestOp::readFile) || is(request.command, GuestOp::hashFile);
    if (!reads && !is(request.command, GuestOp::readTest)) return {silent_limit, silent_limit};
    const qvproto::TextMap form =
        (request.flags & qvproto::kGuestFlagForm) != 0
            ? qvproto::decode_form(std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()))
            : qvproto::TextMap{};
    if (reads) {
        const milliseconds per_read{guest_number(form, "timeout_ms", 30'000, 100, 600'000)};
        return {per_read + kGuestAnswerGrace, per_read};
    }
    // A read test stops after max_failures failed samples, or once 16 reads of the device never
    // came back.
    const milliseconds per_read{guest_number(form, "timeout_ms", 5'000, 100, 120'000)};
    const long long samples =
        std::min({guest_number(form, "max_failures", 8, 1, 1024), guest_number(form, "samples", 64, 1, 1024), 16LL});
    return {per_read * samples + kGuestAnswerGrace, per_read};
}

std::optional<std::string> silent_disk_text(const std::vector<WatchedDisk>& disks, milliseconds at_least) {
    const WatchedDisk* silent = nullptr;
    qvwin::PendingIo::Clock::duration longest{};
    for (const auto& watched : disks) {
        if (!watched.disk) continue;
        auto waited = watched.disk->pending.oldest_wait();
        if (waited && *waited >= at_least && *waited >= longest) {
            silent = &watched;
            longest = *waited;
        }
    }
    if (silent == nullptr) return std::nullopt;
    return fmt::format("the disk does not answer: {} has left a read unanswered for {} s", silent->name,
                       std::chrono::duration_cast<std::chrono::seconds>(longest).count());
}

ExchangeWatch silent_disk_watch(RequestBound bound, std::vector<WatchedDisk> disks, std::optional<std::string>& cut) {
    const auto began = std::chrono::steady_clock::now();
    return [bound, disks = std::move(disks), began, &cut]() -> std::optional<std::string> {
        if (std::chrono::steady_clock::now() - began < bound.wait) return std::nullopt;
        auto silent = silent_disk_text(disks, bound.silence);
        if (silent) cut = silent;
        return silent;
    };
}

}  // namespace engine
