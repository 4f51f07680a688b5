// The records the engine shows applications inside replies and events, and the free-space
// rules shared by the engine's drive and disk code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvproto/json_value.hpp"

namespace qvproto {

// bundle_id is the one member a reader insists on: an owner of just {"bundleID":"b"} is accepted,
// while one without it fails with "missing bundleID".
struct ClientInfo {
    std::string bundle_id;
    std::string display_name;
    std::string version;
    std::string edition;
};

// On reading, id is checked before owner, and both are required: {"id":"d1"} fails with "missing
// owner", and a record with an empty owner and no id fails with "missing id".
struct DriveRecord {
    std::string id;
    std::string disk_path;
    ClientInfo owner;
    std::string state;
    // This default holds only for records built in code. A reply that leaves readOnly out is read
    // as true, so a drive counts as writable only when the reply says so.
    bool read_only = false;
    std::string guest_device;
    std::string guest_path;
    std::string file_system;
    std::string label;
    std::optional<std::string> finder_path;
    std::string readonly_reason;  // written only when not empty
    std::string detail;
    bool dirty = false;
    // Numbers outside the range are clamped on reading: -5 becomes 0 and 1e30 becomes the largest
    // 64-bit value.
    std::uint64_t write_errors = 0;
};

struct RescueRecord {
    std::string id;
    ClientInfo owner;
    // Entries that are not strings are dropped on reading, so ["a",3,"b"] gives two sources.
    std::vector<std::string> sources;
    std::string state;
    std::string host_share_path;
    std::optional<std::string> finder_guest_path;
    std::optional<std::string> finder_path;
};

// No member is required on reading; a volume of just {"freeBytes":3} is accepted and the rest keep
// their defaults.
struct VolumeRecord {
    std::optional<std::string> mount_path;
    std::string file_system;
    std::string label;
    std::uint64_t size_bytes = 0;
    std::uint64_t free_bytes = 0;
};

struct PartitionRecord {
    std::uint64_t offset = 0;
    std::uint64_t size_bytes = 0;
    std::string file_system;
    std::string label;
    std::string uuid;
};

// The holder word of a disk that one of our own apps (a rescue or a served drive) holds.
inline constexpr std::string_view kOwnAppsHolder = "kestrelvane";

// disk_path is required on reading: a disk with only a name fails with "missing diskPath".
struct DiskRecord {
    std::string bsd_name;
    std::string disk_path;
    std::string whole_disk;
    std::string name;
    std::string file_system;
    // A fraction is cut off on reading, so 12.9 becomes 12.
    std::uint64_t size_bytes = 0;
    std::string device_model;
    std::string volume_uuid;
    std::string holder;  // kOwnAppsHolder when one of our apps holds the disk
    std::string holder_name;
    std::optional<std::string> holder_bundle_id;
    std::optional<std::string> mount_path;
    std::optional<std::string> drive_id;
    std::optional<std::string> rescue_id;
    std::optional<std::string> holder_engine;
    std::string detail;
    std::string bus_type;
    // Only a JSON boolean counts on reading; the number 1 leaves this false.
    bool removable = false;
    bool ejected = false;
    std::vector<VolumeRecord> volumes;
    // A value that is not an array reads as an empty list rather than as a failure.
    std::vector<PartitionRecord> partitions;
};

JsonValue client_info_to_json(const ClientInfo& client);
JsonValue drive_record_to_json(const DriveRecord& drive);
JsonValue rescue_record_to_json(const RescueRecord& rescue);
JsonValue disk_record_to_json(const DiskRecord& disk);
JsonValue volume_record_to_json(const VolumeRecord& volume);
JsonValue partition_record_to_json(const PartitionRecord& partition);

std::expected<ClientInfo, std::string> read_client_info(const JsonValue& value);
bool is_recovery_edition(std::string_view edition);

// Free space (free_space.cpp).
std::pair<std::uint64_t, std::uint64_t> xfs_usable_free(std::uint64_t total, std::uint64_t free,
                                                         std::string_view file_system, bool apply,
                                                         std::optional<std::uint64_t> reserved);
std::uint64_t xfs_reserved_estimate(std::uint64_t size);
std::uint64_t ext_usable_free(std::uint64_t total, std::uint64_t available, std::optional<std::uint64_t> free,
                              std::string_view file_system, std::uint64_t root_reserved);

}  // namespace qvproto
