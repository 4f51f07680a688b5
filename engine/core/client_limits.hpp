// What clients of the pipe may make the engine hold. Any local user can reach the pipe, so each
// bound is one that no client can lift: every connection's thread, descriptor, request and
// queued events count against them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace engine {

// A request that began must arrive whole within this time.
inline constexpr std::chrono::milliseconds kRequestFrameLimit{30'000};
// A request is a command with a few arguments: far fewer values than this, whatever its size.
inline constexpr std::size_t kMaxRequestValues = 65'536;
// The bytes all requests being read and served may hold at once. A request is charged twice
// its length: its text, and the strings parsed out of it.
inline constexpr std::uint64_t kAllRequestsBytes = 256ull << 20;
// Events waiting for one watcher; one that falls further behind is dropped.
inline constexpr std::size_t kMaxQueuedEvents = 512;
// Connections held at once: by one OS user, and by all. Root's administrators are counted in
// all only; the margin between the two leaves room for every other user's client.
inline constexpr std::size_t kMaxUserConnections = 64;
inline constexpr std::size_t kMaxConnections = 256;

}  // namespace engine
