/*
 * Decides how long a guest request may go unanswered and whom to blame when it does. A bound is
 * worked out first from the command and its form; the watch built from it is then called
 * repeatedly during the exchange and returns a text once the exchange should be cut. It weighs
 * three signs: how long a disk has left a request pending, whether the guest answers a ping, and
 * whether the disks were idle all along. A silent disk is looked for before the guest is blamed,
 * as a guest waiting on its disk cannot reply either.
 */
#include "engine/core/request_bounds.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/vm/guest_liveness.hpp"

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
    // Trailing text or a lone sign counts as no number: "12x" gives the fallback. This is tested
    // before the overflow, where parsing has still consumed all the digits, so a twenty-digit
    // value lands on the maximum or, with a minus sign, the minimum.
    if (digits.empty() || end != digits.data() + digits.size()) return fallback;
    if (ec == std::errc::result_out_of_range) return negative ? minimum : maximum;
    if (negative) value = -value;
    // With a range of 100 to 600000, "50" becomes 100. The fallback is returned without this
    // clamp, so callers pass one that is within the range.
    return std::clamp(value, minimum, maximum);
}

bool is(std::uint16_t command, GuestOp op) { return command == static_cast<std::uint16_t>(op); }

// Work the guest does in small steps on a volume: with the disk idle it has no cause to take long.
// An unlock, a probe, a diagnosis, a hash, a read test and a job start may compute for minutes.
constexpr GuestOp kDiskWork[] = {
    GuestOp::ping,          GuestOp::status,          GuestOp::listDirectory, GuestOp::listDirectoryDetailed,
    GuestOp::statItem,      GuestOp::readFile,        GuestOp::createDirectory, GuestOp::writeFile,
    GuestOp::moveItem,      GuestOp::deleteItem,      GuestOp::truncateFile,  GuestOp::setItemMeta,
    GuestOp::listSnapshots, GuestOp::jobStatus,
};

bool needs_the_disk(std::uint16_t command) {
    return std::any_of(std::begin(kDiskWork), std::end(kDiskWork), [&](GuestOp op) { return is(command, op); });
}

// Whether every disk the request may wait on has been idle at least `at_least` (no disk known:
// nothing the guest could be waiting for).
bool disks_idle(const std::vector<WatchedDisk>& disks, milliseconds at_least) {
    return std::all_of(disks.begin(), disks.end(), [&](const WatchedDisk& watched) {
        // An entry without a disk does not stand in the way, whereas a disk that reports no idle
        // time counts as busy.
        if (!watched.disk) return true;
        auto idle = watched.disk->pending.idle_for();
        return idle && *idle >= at_least;
    });
}

long long whole_seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

RequestBound request_bound(const qvproto::GuestMessage& request, milliseconds silent_limit) {
    // A hash has a per-read timeout like a file read but is not listed as disk work, so an idle
    // disk is not held against it while it computes.
    const bool reads = is(request.command, GuestOp::readFile) || is(request.command, GuestOp::hashFile);
    if (!reads && !is(request.command, GuestOp::readTest))
        return {silent_limit, silent_limit, needs_the_disk(request.command), std::nullopt};
    const qvproto::TextMap form =
        (request.flags & qvproto::kGuestFlagForm) != 0
            ? qvproto::decode_form(std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()))
            : qvproto::TextMap{};
    if (reads) {
        const milliseconds per_read{guest_number(form, "timeout_ms", 30'000, 100, 600'000)};
        // The guest gets its own read timeout plus a grace to report the failure itself; the
        // silence limit stays at the bare read timeout.
        return {per_read + kGuestAnswerGrace, per_read, needs_the_disk(request.command), std::nullopt};
    }
    // A read test stops after max_failures failed samples, or once 16 reads of the device never
    // came back.
    const milliseconds per_read{guest_number(form, "timeout_ms", 5'000, 100, 120'000)};
    // The smallest of the three limits the reads that can time out. The defaults give min(8, 64,
    // 16) = 8 reads of 5 s, so 40 s plus the grace; max_failures=100 gives 16 reads and 80 s.
    const long long samples =
        std::min({guest_number(form, "max_failures", 8, 1, 1024), guest_number(form, "samples", 64, 1, 1024), 16LL});
    return {per_read * samples + kGuestAnswerGrace, per_read, false, std::nullopt};
}

RequestBound letter_call_bound(const qvproto::GuestMessage& request, milliseconds limit) {
    // A disk already known to be silent is acted on after at most one second. With a limit of 5 s,
    // a disk that has been silent for 5 s or more cuts the call at 1 s, and other failures still
    // wait the full 5 s.
    return {limit, limit, needs_the_disk(request.command), std::min(limit, milliseconds(1'000))};
}

std::optional<std::string> silent_disk_text(const std::vector<WatchedDisk>& disks, milliseconds at_least) {
    const WatchedDisk* silent = nullptr;
    qvwin::PendingIo::Clock::duration longest{};
    for (const auto& watched : disks) {
        if (!watched.disk) continue;
        auto waited = watched.disk->pending.oldest_wait();
        // The longest wait wins, so of two disks silent for 12 s and 40 s the second is named; on
        // a tie it is the later one in the list.
        if (waited && *waited >= at_least && *waited >= longest) {
            silent = &watched;
            longest = *waited;
        }
    }
    if (silent == nullptr) return std::nullopt;
    return fmt::format("the disk does not answer: {} has left a read unanswered for {} s", silent->name,
                       std::chrono::duration_cast<std::chrono::seconds>(longest).count());
}

ExchangeWatch request_watch(RequestBound bound, std::vector<WatchedDisk> disks, const qvwin::GUID& runtime_id,
                            std::string operation, std::optional<std::string>& cut) {
    const auto began = Clock::now();
    const milliseconds ceiling{kGuestSocketTimeoutMs};
    // The first ping starts so that its verdict is there when the bound is reached.
    auto next_ping = began + std::max(bound.wait - kGuestPingWait, milliseconds(0));
    bool guest_silent = false;
    // The ping time and verdict are copied into the closure and carry over from call to call. The
    // cut text is held by reference and has to outlive the watch.
    return [=, disks = std::move(disks), &cut]() mutable -> std::optional<std::string> {
        const auto now = Clock::now();
        const auto waited = now - began;
        const auto cut_with = [&](std::string words) {
            // The reason is also left with the caller, who can tell from it that the watch ended
            // the exchange.
            cut = words;
            return std::optional<std::string>(std::move(words));
        };
        // The ceiling comes first and holds whatever the pings say, so a guest that answers them
        // but never replies is still cut.
        if (waited >= ceiling)
            return cut_with(fmt::format("the rescue VM does not answer: no reply to {} within {} s", operation,
                                        whole_seconds(ceiling)));
        // Reached at the full wait, or sooner when the bound allows an early look; either way the
        // disk must have been silent for the bound's whole silence limit.
        if (waited >= bound.wait || (bound.on_known_silence && waited >= *bound.on_known_silence)) {
            if (auto silent = silent_disk_text(disks, bound.silence)) return cut_with(*silent);
        }
        if (now >= next_ping) {
            // The newest ping replaces the verdict, so a guest that answers again is no longer
            // held to be silent.
            guest_silent = !guest_answers_ping(runtime_id);
            next_ping = Clock::now() + kGuestPingWait;
        }
        // The clock is read again because the ping itself takes time, and its verdict can then be
        // used in this same call.
        if (Clock::now() - began < bound.wait) return std::nullopt;
        if (guest_silent)
            return cut_with(fmt::format("the rescue VM does not answer: no reply to a ping within {} s",
                                        whole_seconds(kGuestPingWait)));
        // The guest answers pings here, so only small disk work counts as stuck, and only with its
        // disks idle; longer computations go on up to the ceiling.
        if (bound.needs_the_disk && disks_idle(disks, bound.silence))
            return cut_with(fmt::format("the rescue VM does not answer: no reply to {} within {} s while its disk is idle",
                                        operation, whole_seconds(Clock::now() - began)));
        return std::nullopt;
    };
}

}  // namespace engine
