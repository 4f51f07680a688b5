/*
 * Turns the protocol's records into JSON objects and reads client information back. Each writer
 * starts from an empty object and appends members in a fixed order, which is the order they have
 * in the written text. Larger records nest smaller ones: drives and rescues carry their owner
 * through client_info_to_json, and disks carry arrays of volumes and partitions. Absent optional
 * fields leave their key out, while plain text fields, with one exception in the drive record, are
 * written even when empty.
 */
#include "qvproto/records.hpp"
#include "qvproto/try.hpp"

namespace qvproto {
namespace {

// Tests for presence, not for content: an optional that holds an empty string is still written, as
// "".
void put_optional(JsonValue& object, std::string_view key, const std::optional<std::string>& text) {
    if (text) put_member(object, key, std::string_view(*text));
}

}  // namespace

JsonValue client_info_to_json(const ClientInfo& client) {
    JsonValue o = JsonValue::object();
    // read_client_info looks up these same four keys, so a key renamed here has to be renamed
    // there too.
    put_member(o, "bundleID", std::string_view(client.bundle_id));
    put_member(o, "displayName", std::string_view(client.display_name));
    put_member(o, "version", std::string_view(client.version));
    put_member(o, "edition", std::string_view(client.edition));
    return o;
}

JsonValue drive_record_to_json(const DriveRecord& d) {
    JsonValue o = JsonValue::object();
    put_member(o, "id", std::string_view(d.id));
    put_member(o, "diskPath", std::string_view(d.disk_path));
    put_member(o, "owner", client_info_to_json(d.owner));
    put_member(o, "state", std::string_view(d.state));
    // The field's type picks the put_member overload and with it the JSON kind: a bool gives true
    // or false, an integer gives a number.
    put_member(o, "readOnly", d.read_only);
    put_member(o, "guestDevice", std::string_view(d.guest_device));
    put_member(o, "guestPath", std::string_view(d.guest_path));
    put_member(o, "fileSystem", std::string_view(d.file_system));
    put_member(o, "label", std::string_view(d.label));
    put_optional(o, "finderPath", d.finder_path);
    // Unlike detail below, this text is left out when empty, so a reader has to accept that the
    // key is missing.
    if (!d.readonly_reason.empty()) put_member(o, "readonlyReason", std::string_view(d.readonly_reason));
    put_member(o, "detail", std::string_view(d.detail));
    put_member(o, "dirty", d.dirty);
    put_member(o, "writeErrors", d.write_errors);
    return o;
}

JsonValue rescue_record_to_json(const RescueRecord& r) {
    JsonValue o = JsonValue::object();
    put_member(o, "id", std::string_view(r.id));
    put_member(o, "owner", client_info_to_json(r.owner));
    // Always present: a rescue without sources gets an empty array, and the sources keep their
    // order.
    put_member(o, "sources", json_text_array(r.sources));
    put_member(o, "state", std::string_view(r.state));
    put_member(o, "hostSharePath", std::string_view(r.host_share_path));
    put_optional(o, "finderGuestPath", r.finder_guest_path);
    put_optional(o, "finderPath", r.finder_path);
    return o;
}

JsonValue volume_record_to_json(const VolumeRecord& v) {
    JsonValue o = JsonValue::object();
    put_optional(o, "mountPath", v.mount_path);
    put_member(o, "fileSystem", std::string_view(v.file_system));
    put_member(o, "label", std::string_view(v.label));
    // Sizes pass through a double like every number here, so byte counts are exact up to 2^53,
    // which is 8 PiB.
    put_member(o, "sizeBytes", v.size_bytes);
    put_member(o, "freeBytes", v.free_bytes);
    return o;
}

JsonValue partition_record_to_json(const PartitionRecord& p) {
    JsonValue o = JsonValue::object();
    // Offsets are carried as doubles too, with the same exact range as the sizes.
    put_member(o, "offset", p.offset);
    put_member(o, "sizeBytes", p.size_bytes);
    put_member(o, "fileSystem", std::string_view(p.file_system));
    put_member(o, "label", std::string_view(p.label));
    put_member(o, "uuid", std::string_view(p.uuid));
    return o;
}

JsonValue disk_record_to_json(const DiskRecord& d) {
    JsonValue o = JsonValue::object();
    put_member(o, "bsdName", std::string_view(d.bsd_name));
    put_member(o, "diskPath", std::string_view(d.disk_path));
    put_member(o, "wholeDisk", std::string_view(d.whole_disk));
    put_member(o, "name", std::string_view(d.name));
    put_member(o, "fileSystem", std::string_view(d.file_system));
    put_member(o, "sizeBytes", d.size_bytes);
    put_member(o, "deviceModel", std::string_view(d.device_model));
    put_member(o, "volumeUUID", std::string_view(d.volume_uuid));
    put_member(o, "holder", std::string_view(d.holder));
    put_member(o, "holderName", std::string_view(d.holder_name));
    // From here to holderEngine each key appears only when its field is set, so a reader learns
    // from the absence of driveID, for example, that the record carries no drive.
    put_optional(o, "holderBundleID", d.holder_bundle_id);
    put_optional(o, "mountPath", d.mount_path);
    put_optional(o, "driveID", d.drive_id);
    put_optional(o, "rescueID", d.rescue_id);
    put_optional(o, "holderEngine", d.holder_engine);
    put_member(o, "detail", std::string_view(d.detail));
    put_member(o, "busType", std::string_view(d.bus_type));
    put_member(o, "removable", d.removable);
    put_member(o, "ejected", d.ejected);
    // Both lists are written even when empty, as [], with one object for each record in list
    // order.
    put_member(o, "volumes", json_array_of(d.volumes, volume_record_to_json));
    put_member(o, "partitions", json_array_of(d.partitions, partition_record_to_json));
    return o;
}

// Only bundleID is required, and it must be a string, though an empty one passes. A value that is
// no object fails with the same "missing bundleID".
std::expected<ClientInfo, std::string> read_client_info(const JsonValue& value) {
    auto bundle_id = get_text(value, "bundleID");
    KV_TRY(bundle_id);
    // The values are given by position and must follow the order of ClientInfo's fields. A missing
    // or non-string displayName, version or edition becomes an empty string instead of an error.
    return ClientInfo{std::move(*bundle_id), get_text_or_empty(value, "displayName"),
                      get_text_or_empty(value, "version"), get_text_or_empty(value, "edition")};
}

// Two spellings count as the same edition. The comparison is byte for byte, so "Recovery" with a
// capital does not match, nor does the empty string that read_client_info gives for a missing
// edition.
bool is_recovery_edition(std::string_view edition) { return edition == "recovery" || edition == "rescue"; }

}  // namespace qvproto
