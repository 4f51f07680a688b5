// A disk record as the engine's disk list carries it: any JSON the app reads one from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qvproto/app_messages.hpp"
#include "qvproto/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = qvproto::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    (void)qvproto::read_disk_record(*value);
    if (const qvproto::JsonValue* disks = qvproto::object_get(*value, "disks");
        disks != nullptr && disks->as_array() != nullptr) {
        for (const qvproto::JsonValue& item : *disks->as_array()) (void)qvproto::read_disk_record(item);
    }
    return 0;
}
