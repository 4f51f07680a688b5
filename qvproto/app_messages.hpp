// The engine pipe as an application speaks it: the request envelope it writes and the reply
// envelope it reads. Reading is lenient where an application can carry on (absent members
// take defaults) and strict only about the members a record cannot do without.
#pragma once

#include <expected>
#include <string>

#include "qvproto/engine_messages.hpp"
#include "qvproto/json_value.hpp"
#include "qvproto/records.hpp"

namespace qvproto {

JsonValue write_request_envelope(const EngineRequest& request);
// The reply, or the text of the first member that could not be read ("missing {}" or a
// base64 failure).
std::expected<EngineReply, std::string> read_response_envelope(const JsonValue& value);

// Record readers of the application side.
std::expected<DriveRecord, std::string> read_drive_record(const JsonValue& value);
std::expected<RescueRecord, std::string> read_rescue_record(const JsonValue& value);
std::expected<DiskRecord, std::string> read_disk_record(const JsonValue& value);
VolumeRecord read_volume_record(const JsonValue& value);
PartitionRecord read_partition_record(const JsonValue& value);
std::expected<GuestResponse, std::string> read_guest_response(const JsonValue& value);

}  // namespace qvproto
