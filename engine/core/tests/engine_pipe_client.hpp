// Test side of the engine pipe: requests as an app would send them, replies read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvproto/json_value.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvwin/streams/pipes.hpp"

namespace engine::testing {

// Builds the JSON requests an app would send down the engine pipe and does one exchange over a
// connection. request_json fills in a fixed client without an edition; app_request takes the
// client from an AppIdentity and can add text arguments, and guest_request extends app_request
// with a command for a rescue's guest. call sends a built request and hands back the next frame
// read, without matching it to the request, so a caller that expects further frames must read them
// from the connection itself.
inline qvproto::JsonValue request_json(std::string_view operation, std::optional<std::string> drive = std::nullopt) {
    auto client = qvproto::JsonValue::object();
    qvproto::put_member(client, "bundleID", "com.kestrelvane.test");
    qvproto::put_member(client, "displayName", "Test");
    auto request = qvproto::JsonValue::object();
    qvproto::put_member(request, "operation", operation);
    qvproto::put_member(request, "client", std::move(client));
    if (drive) qvproto::put_member(request, "drive", std::string_view(*drive));
    return request;
}

struct AppIdentity {
    std::string bundle_id = "com.kestrelvane.recovery";
    std::string display_name = "Recovery";
    std::string edition = "recovery";
};

// An absent drive leaves the member out, while a present but empty one is still sent as "". An
// empty argument list sends no "arguments" member, not an empty object.
inline qvproto::JsonValue app_request(std::string_view operation, const AppIdentity& app = {},
                                      std::optional<std::string> drive = std::nullopt,
                                      const std::vector<std::pair<std::string, std::string>>& arguments = {}) {
    auto client = qvproto::JsonValue::object();
    qvproto::put_member(client, "bundleID", std::string_view(app.bundle_id));
    qvproto::put_member(client, "displayName", std::string_view(app.display_name));
    qvproto::put_member(client, "edition", std::string_view(app.edition));
    auto request = qvproto::JsonValue::object();
    qvproto::put_member(request, "operation", operation);
    qvproto::put_member(request, "client", std::move(client));
    if (drive) qvproto::put_member(request, "drive", std::string_view(*drive));
    if (!arguments.empty()) {
        auto args = qvproto::JsonValue::object();
        for (const auto& [key, value] : arguments) qvproto::put_member(args, key, std::string_view(value));
        qvproto::put_member(request, "arguments", std::move(args));
    }
    return request;
}

// The rescue's id travels in the "drive" member, because it is handed to app_request as the drive.
inline qvproto::JsonValue guest_request(const std::string& rescue, std::uint16_t command, const std::string& body,
                                        std::uint32_t flags, std::uint32_t request_id, const AppIdentity& app = {}) {
    auto request = app_request("guest", app, rescue);
    auto guest = qvproto::JsonValue::object();
    qvproto::put_member(guest, "requestID", request_id);
    qvproto::put_member(guest, "command", command);
    qvproto::put_member(guest, "flags", flags);
    // The length comes from the string and not from a terminator, so a body may hold zero bytes;
    // base64 then makes it valid JSON text, "abc" becoming "YWJj".
    qvproto::put_member(guest, "body", std::string_view(qvproto::base64_encode(
                                           std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))));
    qvproto::put_member(request, "guestRequest", std::move(guest));
    return request;
}

// The reply, or none when the connection ended first.
inline std::optional<qvproto::PipeFrame> call(qvwin::PipeConnection& conn, const qvproto::JsonValue& request) {
    // A failed write and a failed read both come back as none, so a caller cannot tell which side
    // of the exchange broke.
    if (!qvproto::write_pipe_frame(conn, qvproto::kFrameRequest, request)) return std::nullopt;
    auto frame = qvproto::read_pipe_frame(conn);
    if (!frame) return std::nullopt;
    return std::move(*frame);
}

}  // namespace engine::testing
