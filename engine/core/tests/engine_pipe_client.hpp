// Test side of the engine pipe: requests as an app would send them, replies read back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qvproto/json_value.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvwin/streams/pipes.hpp"

namespace engine::testing {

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

// The reply, or none when the connection ended first.
inline std::optional<qvproto::PipeFrame> call(qvwin::PipeConnection& conn, const qvproto::JsonValue& request) {
    if (!qvproto::write_pipe_frame(conn, qvproto::kFrameRequest, request)) return std::nullopt;
    auto frame = qvproto::read_pipe_frame(conn);
    if (!frame) return std::nullopt;
    return std::move(*frame);
}

}  // namespace engine::testing
