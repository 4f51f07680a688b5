// The `guest` command: one guest operation of an app sent to the guest agent that serves one
// of its drives or rescues. A rescue's requests pass almost untouched (its VM serves it
// alone); a drive's are limited to a fixed set, kept to its mount and devices and bound to
// its session.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "engine/core/engine_state.hpp"

namespace engine {

inline constexpr std::size_t kMaxPassedBody = 16'384;

// With `body_room`, the reply's body is received into its memory (the caller's connection keeps it).
CommandResult<qvproto::GuestMessage> handle_guest(EngineState& engine, const qvproto::GuestMessage& request,
                                                  const std::string& id, const qvproto::ClientInfo& client,
                                                  std::optional<uid_t> caller_uid, qvproto::Bytes* body_room = nullptr);

}  // namespace engine
