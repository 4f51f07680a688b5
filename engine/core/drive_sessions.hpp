// Steps every drive command shares: changing a served drive's record and announcing it, and
// letting go of the guest device and the export of a drive that leaves the table.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/core/engine_state.hpp"

namespace engine {

// Changes the drive under the drives lock and publishes `driveChanged` with its new record;
// none when the drive is no longer in the table.
std::optional<qvproto::DriveRecord> change_drive(EngineState& engine, const std::string& id,
                                                 const std::function<void(ServedDrive&)>& change);
std::optional<qvproto::DriveRecord> set_drive_state(EngineState& engine, const std::string& id,
                                                    const std::string& state);
// Takes the drive out of the table; none when it was not there.
std::optional<ServedDrive> take_drive_out(EngineState& engine, const std::string& id);

// For a drive that left the table: closes its session connection, has the guest let go of
// its device while the VM runs, and stops its export. Failures are only logged.
void detach_drive(EngineState& engine, ServedDrive& drive);
// Lets go of a drive taken out of the table: its letter, connection, export and disk, then its
// claim.
void release_drive(ServedDrive& drive);
void stop_drive_export(ServedDrive& drive, qvwin::EngineLog& log);
// One exchange over a drive's own guest connection.
std::expected<qvproto::GuestMessage, qvproto::GuestError> drive_guest_request(SharedGuestConnection& session,
                                                                              qvproto::GuestOp op,
                                                                              const qvproto::TextMap& form);

}  // namespace engine
