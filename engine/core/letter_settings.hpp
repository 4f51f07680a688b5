// What the engine gives every drive letter it mounts, for a drive or a rescue alike: the
// largest request body the VM's guest agent takes, a way to open further connections to that
// agent, and the engine log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/engine_state.hpp"

namespace engine {

// The agent's `max_body` status field; 16384 when it is missing or not a number.
std::uint64_t letter_max_body(const UtilityVm& vm);
letters::GuestConnector letter_connector(std::shared_ptr<UtilityVm> vm);
// Each call of the letter cut as an app's request is, on a silent disk of `disks` or a guest that
// does not answer, but within the letter's shorter limit.
letters::CallWatchMaker letter_call_watch(const EngineState& engine, std::vector<WatchedDisk> disks,
                                          const qvwin::GUID& runtime_id);
std::function<void(const std::string&)> letter_log_writer(const EngineState& engine);

// The label Windows shows for a drive: its own when it has one, else "{} 磁盘" named after
// its file system.
std::string drive_volume_label(const std::string& label, const std::string& file_system);

}  // namespace engine
