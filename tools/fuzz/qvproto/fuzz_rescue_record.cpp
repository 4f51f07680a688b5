// A rescue record as the engine's reply carries it: any JSON the app reads one from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qvproto/app_messages.hpp"
#include "qvproto/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = qvproto::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    (void)qvproto::read_rescue_record(*value);
    // The same record among the reply's rescues.
    if (const qvproto::JsonValue* rescues = qvproto::object_get(*value, "rescues");
        rescues != nullptr && rescues->as_array() != nullptr) {
        for (const qvproto::JsonValue& item : *rescues->as_array())
            (void)qvproto::read_rescue_record(item);
    }
    return 0;
}
