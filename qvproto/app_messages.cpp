/*
 * Turns engine requests into JSON and JSON replies back into records. A reply is read from the top
 * down: the envelope reader hands each member to the reader of its record, and those readers share
 * the small helpers for numbers, flags, texts and lists. Members a record cannot do without
 * produce an error that passes up and rejects the whole reply, while the others fall back to
 * defaults. Numbers arrive as doubles and are clamped into their integer types.
 */
#include "qvproto/app_messages.hpp"

#include <cmath>
#include <limits>

#include "qvproto/text_map.hpp"
#include "qvproto/try.hpp"

namespace qvproto {
namespace {

// Fraction dropped, then held inside [low, high].
template <typename T>
T clamp_to(double value, T low, T high) {
    // The negated comparison also sends NaN to low. The test against high uses >= because the
    // largest 64-bit values round up as doubles: the uint64_t maximum becomes 2^64, which would be
    // undefined to cast. For a 16-bit target, 3.9 gives 3 and 70000 gives 65535.
    double t = std::trunc(value);
    if (!(t > static_cast<double>(low))) return low;
    if (t >= static_cast<double>(high)) return high;
    return static_cast<T>(t);
}

// A missing member or one that is not a number counts as 0, and so does a negative number.
std::uint64_t unsigned_count(const JsonValue& object, std::string_view key) {
    const JsonValue* member = object_get(object, key);
    const double* number = member != nullptr ? member->as_number() : nullptr;
    if (number == nullptr) return 0;
    return clamp_to<std::uint64_t>(*number, 0, std::numeric_limits<std::uint64_t>::max());
}

// True only for a JSON true; a missing member, a number 1 or the text "true" gives false.
bool flag(const JsonValue& object, std::string_view key) {
    const JsonValue* member = object_get(object, key);
    return member != nullptr && member->as_bool() != nullptr && *member->as_bool();
}

// Keeps a missing text apart from an empty one: an empty string is returned as a value, while a
// missing or non-string member gives none.
std::optional<std::string> optional_text(const JsonValue& object, std::string_view key) {
    const JsonValue* member = object_get(object, key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return *member->as_string();
}

// A missing owner is an error here; whatever value is present goes to read_client_info, whose own
// error is passed on.
std::expected<ClientInfo, std::string> required_owner(const JsonValue& object) {
    const JsonValue* owner = object_get(object, "owner");
    if (owner == nullptr) return std::unexpected(std::string("missing owner"));
    return read_client_info(*owner);
}

// A member that is absent or null gives none; any other value must read as the record.
template <typename Reader>
auto optional_record(const JsonValue& object, std::string_view key, Reader read)
    -> std::expected<std::optional<typename decltype(read(object))::value_type>, std::string> {
    const JsonValue* member = object_get(object, key);
    if (member == nullptr || member->is_null()) return std::nullopt;
    auto record = read(*member);
    KV_TRY(record);
    return std::move(*record);
}

// The element type is taken from the reader's result; the call inside decltype is not executed.
// The first item that fails to read fails the whole list, while a value that is not an array gives
// an empty list.
template <typename Reader>
auto record_list(const JsonValue& array, Reader read)
    -> std::expected<std::vector<typename decltype(read(array))::value_type>, std::string> {
    std::vector<typename decltype(read(array))::value_type> records;
    if (const JsonArray* items = array.as_array()) {
        for (const auto& item : *items) {
            auto record = read(item);
            KV_TRY(record);
            records.push_back(std::move(*record));
        }
    }
    return records;
}

// An absent member is replaced by a default JsonValue, so it takes the same path through
// record_list as a present one.
template <typename Reader>
auto member_list(const JsonValue& object, std::string_view key, Reader read) {
    const JsonValue* member = object_get(object, key);
    return record_list(member != nullptr ? *member : JsonValue(), read);
}

// For readers that return a plain record and cannot report an error. Each array item adds one
// record, so positions match the array. Record has to be named by the caller, as it cannot be
// deduced from the arguments.
template <typename Record, typename Reader>
std::vector<Record> lenient_list(const JsonValue& object, std::string_view key, Reader read) {
    std::vector<Record> records;
    const JsonValue* member = object_get(object, key);
    if (const JsonArray* items = member != nullptr ? member->as_array() : nullptr) {
        for (const auto& item : *items) records.push_back(read(item));
    }
    return records;
}

JsonValue guest_request_to_json(const GuestRequestArgs& g) {
    JsonValue o = JsonValue::object();
    put_member(o, "requestID", g.request_id);
    put_member(o, "command", g.command);
    put_member(o, "flags", g.flags);
    // JSON text cannot carry arbitrary bytes, so the body travels as base64; read_guest_response
    // decodes the reply's body the same way.
    put_member(o, "body", JsonValue(base64_encode(g.body)));
    return o;
}

}  // namespace

// The drive and guestRequest members are left out when unset, not written as null.
JsonValue write_request_envelope(const EngineRequest& request) {
    JsonValue o = JsonValue::object();
    put_member(o, "operation", std::string_view(request.operation));
    put_member(o, "client", client_info_to_json(request.client));
    if (request.drive) put_member(o, "drive", std::string_view(*request.drive));
    put_member(o, "arguments", fields_to_json(request.arguments));
    if (request.guest_request)
        put_member(o, "guestRequest", guest_request_to_json(*request.guest_request));
    return o;
}

// The four numbers must be present and the body must decode, or the response is rejected. Numbers
// out of range are clamped instead: a statusCode of 3000000000 becomes 2147483647. The values fill
// GuestResponse by position, so their order must follow its fields.
std::expected<GuestResponse, std::string> read_guest_response(const JsonValue& value) {
    auto request_id = get_number(value, "requestID");
    KV_TRY(request_id);
    auto command = get_number(value, "command");
    KV_TRY(command);
    auto status = get_number(value, "statusCode");
    KV_TRY(status);
    auto flags = get_number(value, "flags");
    KV_TRY(flags);
    auto body = base64_decode(text_member(value, "body"));
    KV_TRY(body);
    constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
    return GuestResponse{clamp_to<std::uint32_t>(*request_id, 0, kU32),
                         clamp_to<std::uint16_t>(*command, 0, 65535),
                         clamp_to<std::int32_t>(*status, std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max()),
                         clamp_to<std::uint32_t>(*flags, 0, kU32), std::move(*body)};
}

// Only id and owner are required; the remaining members have fallbacks, so a sparse record still
// reads.
std::expected<DriveRecord, std::string> read_drive_record(const JsonValue& value) {
    auto id = get_text(value, "id");
    KV_TRY(id);
    auto owner = required_owner(value);
    KV_TRY(owner);
    DriveRecord d;
    d.id = std::move(*id);
    d.disk_path = get_text_or_empty(value, "diskPath");
    d.owner = std::move(*owner);
    d.state = get_text_or_empty(value, "state");
    const JsonValue* read_only = object_get(value, "readOnly");
    // Falls back to true, unlike the other flags: a drive counts as writable only if the reply
    // says readOnly is false.
    d.read_only = read_only == nullptr || read_only->as_bool() == nullptr || *read_only->as_bool();
    d.guest_device = get_text_or_empty(value, "guestDevice");
    d.guest_path = get_text_or_empty(value, "guestPath");
    d.file_system = get_text_or_empty(value, "fileSystem");
    d.label = get_text_or_empty(value, "label");
    d.finder_path = optional_text(value, "finderPath");
    d.detail = get_text_or_empty(value, "detail");
    d.dirty = flag(value, "dirty");
    d.readonly_reason = get_text_or_empty(value, "readonlyReason");
    d.write_errors = unsigned_count(value, "writeErrors");
    return d;
}

// Like a drive, a rescue needs an id and an owner. Entries in sources that are not strings are
// skipped, so that list can be shorter than the array received.
std::expected<RescueRecord, std::string> read_rescue_record(const JsonValue& value) {
    auto id = get_text(value, "id");
    KV_TRY(id);
    auto owner = required_owner(value);
    KV_TRY(owner);
    RescueRecord r;
    r.id = std::move(*id);
    r.owner = std::move(*owner);
    const JsonValue* sources = object_get(value, "sources");
    if (const JsonArray* items = sources != nullptr ? sources->as_array() : nullptr) {
        for (const auto& item : *items)
            if (const std::string* text = item.as_string()) r.sources.push_back(*text);
    }
    r.state = get_text_or_empty(value, "state");
    r.host_share_path = get_text_or_empty(value, "hostSharePath");
    r.finder_guest_path = optional_text(value, "finderGuestPath");
    r.finder_path = optional_text(value, "finderPath");
    return r;
}

// Cannot fail, which lets lenient_list use it. The initializers follow the field order of
// VolumeRecord; swapping the two sizes would still compile.
VolumeRecord read_volume_record(const JsonValue& value) {
    return VolumeRecord{optional_text(value, "mountPath"), get_text_or_empty(value, "fileSystem"),
                        get_text_or_empty(value, "label"), unsigned_count(value, "sizeBytes"),
                        unsigned_count(value, "freeBytes")};
}

PartitionRecord read_partition_record(const JsonValue& value) {
    return PartitionRecord{unsigned_count(value, "offset"), unsigned_count(value, "sizeBytes"),
                           get_text_or_empty(value, "fileSystem"),
                           get_text_or_empty(value, "label"), get_text_or_empty(value, "uuid")};
}

// diskPath is the one required member. A disk without a bsdName still reads, with that name empty.
std::expected<DiskRecord, std::string> read_disk_record(const JsonValue& value) {
    DiskRecord d;
    d.bsd_name = get_text_or_empty(value, "bsdName");
    auto disk_path = get_text(value, "diskPath");
    KV_TRY(disk_path);
    d.disk_path = std::move(*disk_path);
    d.whole_disk = get_text_or_empty(value, "wholeDisk");
    d.name = get_text_or_empty(value, "name");
    d.file_system = get_text_or_empty(value, "fileSystem");
    d.size_bytes = unsigned_count(value, "sizeBytes");
    d.device_model = get_text_or_empty(value, "deviceModel");
    d.volume_uuid = get_text_or_empty(value, "volumeUUID");
    d.holder = get_text_or_empty(value, "holder");
    d.holder_name = get_text_or_empty(value, "holderName");
    d.holder_bundle_id = optional_text(value, "holderBundleID");
    d.mount_path = optional_text(value, "mountPath");
    d.drive_id = optional_text(value, "driveID");
    d.rescue_id = optional_text(value, "rescueID");
    d.detail = get_text_or_empty(value, "detail");
    d.bus_type = get_text_or_empty(value, "busType");
    d.removable = flag(value, "removable");
    d.ejected = flag(value, "ejected");
    // Volumes and partitions are read leniently, so an incomplete entry in them does not reject
    // the disk.
    d.volumes = lenient_list<VolumeRecord>(value, "volumes", read_volume_record);
    d.holder_engine = optional_text(value, "holderEngine");
    d.partitions = lenient_list<PartitionRecord>(value, "partitions", read_partition_record);
    return d;
}

// An error in a nested record ends the reading at once, so the caller gets the first error in the
// order below and no partial reply.
std::expected<EngineReply, std::string> read_response_envelope(const JsonValue& value) {
    EngineReply reply;
    auto guest = optional_record(value, "guestResponse", read_guest_response);
    KV_TRY(guest);
    reply.guest_response = std::move(*guest);
    auto drive = optional_record(value, "drive", read_drive_record);
    KV_TRY(drive);
    reply.drive = std::move(*drive);
    auto drives = member_list(value, "drives", read_drive_record);
    KV_TRY(drives);
    reply.drives = std::move(*drives);
    auto disks = member_list(value, "disks", read_disk_record);
    KV_TRY(disks);
    reply.disks = std::move(*disks);
    auto rescue = optional_record(value, "rescue", read_rescue_record);
    KV_TRY(rescue);
    reply.rescue = std::move(*rescue);
    // Assigned only when the member is an array; otherwise reply.rescues keeps its initial value.
    // The drives and disks above are assigned in either case.
    if (const JsonValue* rescues = object_get(value, "rescues");
        rescues != nullptr && rescues->is_array()) {
        auto list = record_list(*rescues, read_rescue_record);
        KV_TRY(list);
        reply.rescues = std::move(*list);
    }
    // A reply without an ok member reads as not ok, so silence is not taken for success.
    reply.ok = flag(value, "ok");
    reply.error = optional_text(value, "error");
    // A code that is missing or not a number leaves the field at its initial value. One of 2^63 or
    // more becomes the int64_t maximum.
    if (const JsonValue* code = object_get(value, "code"); code != nullptr && code->is_number()) {
        reply.code =
            clamp_to<std::int64_t>(*code->as_number(), std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max());
    }
    if (const JsonValue* fields = object_get(value, "fields"))
        reply.fields = text_map_from_members(*fields);
    return reply;
}

}  // namespace qvproto
