// `showRescueInFinder` and `removeRescueFromFinder`: a folder of a rescue's guest shown
// read-only as a drive letter, at most one per rescue.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "engine/core/engine_state.hpp"

namespace engine {

CommandResult<qvproto::RescueRecord> handle_show_rescue_in_finder(EngineState& engine, const std::string& id,
                                                                  const qvproto::ClientInfo& client,
                                                                  std::optional<uid_t> caller_uid,
                                                                  const qvproto::TextMap& arguments);
CommandResult<qvproto::RescueRecord> handle_remove_rescue_from_finder(EngineState& engine, const std::string& id,
                                                                      const qvproto::ClientInfo& client,
                                                                      std::optional<uid_t> caller_uid);

}  // namespace engine
