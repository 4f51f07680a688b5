// Guest jobs that change a drive (a repairing check, a format, the undo of a repair): refused
// on a read-only drive, otherwise bound to the identity of the device they name.
#pragma once

#include <memory>
#include <string>

#include "engine/core/engine_state.hpp"

namespace engine {

// May add `expect_size` and `expect_serial` to the startJob form.
CommandResult<void> check_tool_job(qvproto::TextMap& form, SharedGuestConnection& session,
                                   const std::string& guest_device, bool read_only);

}  // namespace engine
