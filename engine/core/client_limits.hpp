// What clients of the pipe may make the engine hold. Any local user can reach the pipe, so each
// bound is one that no client can lift: every connection's thread, descriptor, request and
// queued events count against them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "engine/core/user_shares.hpp"

namespace engine {

// A request that began must arrive whole within this time.
inline constexpr std::chrono::milliseconds kRequestFrameLimit{30'000};
// A request is a command with a few arguments: far fewer values than this, whatever its size.
inline constexpr std::size_t kMaxRequestValues = 65'536;
// A request up to this size (every request an app sends but a file write's) is paid for by its
// connection's place in the connection shares: it takes nothing of the request bytes below, so no
// other user's holdings ever refuse it.
inline constexpr std::size_t kSmallRequest = 64 * 1024;
// The bytes all larger requests being read and served may hold at once. A request is charged
// twice the buffer it fills beyond the small size: its text, and the strings parsed out of it;
// the buffer grows only as its bytes arrive.
inline constexpr std::uint64_t kAllRequestsBytes = 256ull << 20;
// How long a request waits for others to give bytes back before it is answered busy. The
// connection stays either way; only a request too slow to arrive ends it.
inline constexpr std::chrono::milliseconds kRequestRoomWait{5'000};
// How the request bytes are shared between OS users, for a budget of `total`.
inline constexpr ShareRules request_byte_rules(std::uint64_t total) {
    return ShareRules{.total = total,
                      .per_user = total / 4,
                      .kept_for_root = total / 4,
                      .kept_for_newcomers = total / 8,
                      .newcomer = total / 32};
}
// Events waiting for one watcher, and their bytes; one that falls further behind is dropped.
inline constexpr std::size_t kMaxQueuedEvents = 512;
inline constexpr std::size_t kMaxQueuedEventBytes = 4u << 20;
// Watching connections: an app keeps one; each user's floor of two is outside the total.
inline constexpr ShareRules kWatcherRules{.total = 64, .per_user = 8, .kept_for_root = 8, .floor = 2};
// Connections held at once, besides each user's floor: an app needs a few (requests, events, a
// letter's own), so four per user get in whatever others hold.
inline constexpr ShareRules kConnectionRules{.total = 256, .per_user = 64, .kept_for_root = 32, .floor = 4};
// The drives served at once (they stay when their app leaves) and the rescues running at once.
inline constexpr ShareRules kDriveRules{
    .total = 8, .per_user = 8, .kept_for_root = 1, .kept_for_newcomers = 1, .newcomer = 1};
inline constexpr ShareRules kRescueRules{
    .total = 2, .per_user = 1, .kept_for_root = 0, .kept_for_newcomers = 0, .newcomer = 0};
inline constexpr std::size_t kMaxUserConnections = kConnectionRules.per_user;

}  // namespace engine
