/*
 * Turns the JSON of an engine request into an EngineRequest, and replies and events into JSON.
 * Decoding stops at the first member that fails and hands back its error text; numbers of a guest
 * request are clamped to their field's range instead of being refused. A reply can leave either as
 * a JsonValue tree or as text appended directly to a string, and both ways share the same record
 * converters.
 */
#include "qvproto/engine_messages.hpp"
#include "qvproto/try.hpp"

#include <cmath>

namespace qvproto {
namespace {

// Negative values become 0, values above the limit the limit; fractions are dropped.
std::uint32_t clamp_number(double value, double limit) {
    // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0.
    if (!(value > 0)) return 0;
    // The limit has to be tested before the cast, since converting a double outside the target's
    // range is undefined. With limit 65535, 70000 gives 65535 and 2.9 gives 2.
    if (value > limit) return static_cast<std::uint32_t>(limit);
    return static_cast<std::uint32_t>(std::trunc(value));
}

// An absent or null guestRequest is a success holding no value, while a present one whose members
// cannot be read is an error; callers must keep the two apart.
std::expected<std::optional<GuestRequestArgs>, std::string> decode_guest_request(const JsonValue& request) {
    const JsonValue* guest = object_get(request, "guestRequest");
    if (guest == nullptr || guest->is_null()) return std::nullopt;
    auto request_id = get_number(*guest, "requestID");
    KV_TRY(request_id);
    auto command = get_number(*guest, "command");
    KV_TRY(command);
    auto flags = get_number(*guest, "flags");
    KV_TRY(flags);
    auto body = base64_decode(text_member(*guest, "body"));
    KV_TRY(body);
    return GuestRequestArgs{clamp_number(*request_id, 4294967295.0),
                            static_cast<std::uint16_t>(clamp_number(*command, 65535.0)),
                            clamp_number(*flags, 4294967295.0), std::move(*body)};
}

JsonValue guest_response_to_json(const GuestResponse& g) {
    JsonValue o = JsonValue::object();
    put_member(o, "requestID", g.request_id);
    put_member(o, "command", g.command);
    put_member(o, "statusCode", g.status_code);
    put_member(o, "flags", g.flags);
    put_member(o, "body", JsonValue(base64_encode(g.body)));
    return o;
}

}  // namespace

// The order of the steps decides which error is reported when several members are bad: the guest
// request first, then operation, then client.
std::expected<EngineRequest, std::string> decode_request(const JsonValue& value) {
    auto guest_request = decode_guest_request(value);
    KV_TRY(guest_request);
    auto operation = get_text(value, "operation");
    KV_TRY(operation);
    const JsonValue* client_value = object_get(value, "client");
    if (client_value == nullptr) return std::unexpected(std::string("missing client"));
    auto client = read_client_info(*client_value);
    KV_TRY(client);

    // Filled only once every step that can fail has passed, so no half-built request gets out.
    EngineRequest request;
    request.operation = std::move(*operation);
    request.client = std::move(*client);
    // A drive that is not a string counts as absent and is no error.
    if (const JsonValue* drive = object_get(value, "drive"); drive != nullptr && drive->is_string()) {
        request.drive = *drive->as_string();
    }
    if (const JsonValue* arguments = object_get(value, "arguments")) {
        request.arguments = text_map_from_members(*arguments);
    }
    request.guest_request = std::move(*guest_request);
    return request;
}

// write_reply_json writes the same text without the value: the two keep their members in step.
JsonValue encode_reply(const EngineReply& reply) {
    JsonValue o = JsonValue::object();
    put_member(o, "ok", reply.ok);
    if (reply.error) put_member(o, "error", std::string_view(*reply.error));
    put_member(o, "code", reply.code);
    put_member(o, "fields", fields_to_json(reply.fields));
    if (reply.drive) put_member(o, "drive", drive_record_to_json(*reply.drive));
    put_member(o, "drives", json_array_of(reply.drives, drive_record_to_json));
    put_member(o, "disks", json_array_of(reply.disks, disk_record_to_json));
    if (reply.guest_response) put_member(o, "guestResponse", guest_response_to_json(*reply.guest_response));
    if (reply.rescue) put_member(o, "rescue", rescue_record_to_json(*reply.rescue));
    // An unset list omits the member, but a set and empty one is written as [], so a reader can
    // tell the two apart.
    if (reply.rescues) put_member(o, "rescues", json_array_of(*reply.rescues, rescue_record_to_json));
    return o;
}

namespace {

// The key must come with its leading comma, quotes and colon, because it is copied as it stands.
// An empty list after ,"drives": gives ,"drives":[].
template <class Record, class Writer>
void write_records(std::string& out, std::string_view key, const std::vector<Record>& records, Writer to_json) {
    out += key;
    out.push_back('[');
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_json_to(out, to_json(records[i]));
    }
    out.push_back(']');
}

}  // namespace

// Appends to whatever the string already holds and does not clear it. The ok member is
// unconditional and comes first, which lets each later member start with a comma without checking
// for a predecessor.
void write_reply_json(std::string& out, const EngineReply& reply) {
    out += reply.ok ? "{\"ok\":true" : "{\"ok\":false";
    if (reply.error) {
        out += ",\"error\":";
        write_json_string(out, *reply.error);
    }
    out += ",\"code\":";
    write_json_number(out, static_cast<double>(reply.code));
    out += ",\"fields\":{";
    // Inside the fields object no member is guaranteed, so the comma depends on this flag.
    bool first = true;
    for (const auto& [key, text] : reply.fields) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(out, key);
        out.push_back(':');
        write_json_string(out, text);
    }
    out.push_back('}');
    if (reply.drive) {
        out += ",\"drive\":";
        write_json_to(out, drive_record_to_json(*reply.drive));
    }
    write_records(out, ",\"drives\":", reply.drives, drive_record_to_json);
    write_records(out, ",\"disks\":", reply.disks, disk_record_to_json);
    if (reply.guest_response) {
        out += ",\"guestResponse\":";
        write_json_to(out, guest_response_to_json(*reply.guest_response));
    }
    if (reply.rescue) {
        out += ",\"rescue\":";
        write_json_to(out, rescue_record_to_json(*reply.rescue));
    }
    if (reply.rescues) write_records(out, ",\"rescues\":", *reply.rescues, rescue_record_to_json);
    out.push_back('}');
}

EngineReply error_reply(std::int64_t code, std::string message, TextMap fields) {
    EngineReply reply;
    reply.ok = false;
    reply.error = std::move(message);
    reply.code = code;
    reply.fields = std::move(fields);
    return reply;
}

EngineReply error_reply(StatusCode code, std::string message, TextMap fields) {
    // The numeric code selects the overload above, which does the work.
    return error_reply(status_number(code), std::move(message), std::move(fields));
}

// Sets only the kind and the drive; a caller that wants a reason or an originating client fills
// them in afterwards.
EngineEvent drive_event(std::string kind, DriveRecord drive) {
    EngineEvent event;
    event.kind = std::move(kind);
    event.drive = std::move(drive);
    return event;
}

EngineEvent rescue_event(std::string kind, RescueRecord rescue) {
    EngineEvent event;
    event.kind = std::move(kind);
    event.rescue = std::move(rescue);
    return event;
}

// Only kind is certain to be present; the other members appear when they are set.
JsonValue encode_event(const EngineEvent& event) {
    JsonValue o = JsonValue::object();
    put_member(o, "kind", std::string_view(event.kind));
    if (event.drive) put_member(o, "drive", drive_record_to_json(*event.drive));
    if (event.rescue) put_member(o, "rescue", rescue_record_to_json(*event.rescue));
    if (event.reason) put_member(o, "reason", std::string_view(*event.reason));
    if (event.by) put_member(o, "by", client_info_to_json(*event.by));
    return o;
}

}  // namespace qvproto
