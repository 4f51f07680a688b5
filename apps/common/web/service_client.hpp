// What every request to the maker's web service shares: the envelope that names the device
// and the application, the one POST routine, and reading answers and failures.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "apps/common/web/https_client.hpp"
#include "qvproto/json_value.hpp"

namespace apps {

struct ServiceError {
    // The service's "error" member or a code of the client's own; empty when there is none.
    std::string code;
    // 0 when no usable answer arrived.
    std::uint32_t status = 0;

    friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

qvproto::JsonValue device_description(std::string_view app_key);
// {"device": ..., "app": ...}; each request appends its own members.
qvproto::JsonValue service_request_body(std::string_view app_key);

std::expected<qvproto::JsonValue, ServiceError> read_service_answer(
    const std::expected<HttpsResponse, std::string>& result);
std::expected<qvproto::JsonValue, ServiceError> post_service_json(std::string_view path,
                                                                   std::string_view app_key,
                                                                   const qvproto::JsonValue& body,
                                                                   std::uint32_t timeout_ms);

// The member's text, or empty when it is missing or not a text.
std::string json_string_field(const qvproto::JsonValue& object, std::string_view key);
// Worth another attempt later: no answer, 429, or a server error.
bool is_transient_failure(const ServiceError& error);
std::string service_error_text(const ServiceError& error);

}  // namespace apps
