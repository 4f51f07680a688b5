// Requests, replies and events on the engine pipe, and the status codes of failed replies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qvproto/json_value.hpp"
#include "qvproto/records.hpp"
#include "qvproto/text_map.hpp"

namespace qvproto {

enum class StatusCode : std::int64_t {
    BadRequest = 3300,     // unreadable, incomplete or not valid for the command
    NotOwner = 3301,       // the drive or rescue belongs to another application
    NotFound = 3302,       // no such drive or rescue, or it went away
    LimitReached = 3303,
    Refused = 3304,        // the caller or the object may not do this
    Unavailable = 3305,    // the VM, the guest or the engine cannot serve it now
    Busy = 3306,           // in use or still being released
    Unused = 3307,
    HeldByRescue = 3308,   // the disk is held by the rescue engine
};

constexpr std::int64_t status_number(StatusCode code) { return static_cast<std::int64_t>(code); }

// A guest request passed through the engine on an application's behalf.
struct GuestRequestArgs {
    std::uint32_t request_id = 0;
    std::uint16_t command = 0;
    std::uint32_t flags = 0;
    Bytes body;
};

struct EngineRequest {
    std::string operation;
    ClientInfo client;
    std::optional<std::string> drive;
    TextMap arguments;
    std::optional<GuestRequestArgs> guest_request;
};

struct GuestResponse {
    std::uint32_t request_id = 0;
    std::uint16_t command = 0;
    std::int32_t status_code = 0;
    std::uint32_t flags = 0;
    Bytes body;
};

// Default-constructed, it is the plain successful reply.
struct EngineReply {
    bool ok = true;
    std::optional<std::string> error;
    std::int64_t code = 0;  // a StatusCode, or a guest's own status passed on
    TextMap fields;
    std::optional<DriveRecord> drive;
    std::vector<DriveRecord> drives;
    std::vector<DiskRecord> disks;
    std::optional<GuestResponse> guest_response;
    std::optional<RescueRecord> rescue;
    std::optional<std::vector<RescueRecord>> rescues;
};

struct EngineEvent {
    std::string kind;  // driveChanged, driveRemoved, rescueChanged, rescueRemoved, engineStopping, heartbeat
    std::optional<DriveRecord> drive;
    std::optional<RescueRecord> rescue;
    std::optional<std::string> reason;
    std::optional<ClientInfo> by;
};

std::expected<EngineRequest, std::string> decode_request(const JsonValue& value);
JsonValue encode_reply(const EngineReply& reply);
// Appends the text of encode_reply(reply) without building the value first: every reply of the
// engine goes through here, most of them small.
void write_reply_json(std::string& out, const EngineReply& reply);
EngineReply error_reply(std::int64_t code, std::string message, TextMap fields = {});
EngineReply error_reply(StatusCode code, std::string message, TextMap fields = {});
EngineEvent drive_event(std::string kind, DriveRecord drive);
EngineEvent rescue_event(std::string kind, RescueRecord rescue);
JsonValue encode_event(const EngineEvent& event);

}  // namespace qvproto
