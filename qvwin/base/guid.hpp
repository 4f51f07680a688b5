// GUIDs as the host platform lays them out: made, written and read back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvwin {

struct GUID {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend bool operator==(const GUID&, const GUID&) = default;
};

GUID random_guid();
std::string format_guid(const GUID& guid);
std::optional<GUID> parse_guid_hex(std::string_view text);
std::string keep_hex_digits(std::string_view text);
// The Hyper-V service id of a Linux vsock port: the port in Data1 on the vsock template.
GUID vsock_service_id(std::uint32_t port);
// The port of a service id made by vsock_service_id; none for any other GUID.
std::optional<std::uint32_t> vsock_port_of(const GUID& service_id);

}  // namespace qvwin
