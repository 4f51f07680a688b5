// `startRescue`: sources and workspace checked, the app's earlier rescue ended, then the
// sources claimed and taken read-only, the rescue's own VM started with the workspace shared,
// the sources served into it and the app's guest link opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/engine_state.hpp"
#include "qvwin/streams/pipes.hpp"

namespace engine {

inline constexpr std::size_t kMaxRescueSources = 16;
inline constexpr std::size_t kMaxRescues = 2;

CommandResult<qvproto::RescueRecord> handle_start_rescue(EngineState& engine, const qvproto::ClientInfo& client,
                                                         const qvproto::TextMap& arguments,
                                                         std::uint64_t connection_id,
                                                         const qvwin::PipeConnection& connection);

// One source a line (LF or CR LF), each trimmed of white space, empty lines skipped.
std::vector<std::string> split_sources(std::string_view text);

}  // namespace engine
