// Whether a VM's guest agent still answers at all: a ping on a connection of its own, so that a
// request that waits long can tell a guest that works on it from one that stopped (the agent or
// the whole VM stopped).
#pragma once

#include <chrono>

#include "qvwin/base/guid.hpp"

namespace engine {

inline constexpr std::chrono::milliseconds kGuestPingWait{5'000};

// False when no connection could be opened or no reply came within `wait`; a reply of any kind,
// or the agent closing the connection (all its connections busy), is an answer.
bool guest_answers_ping(const qvwin::GUID& runtime_id, std::chrono::milliseconds wait = kGuestPingWait);

}  // namespace engine
