// The engine's side of the guest protocol: one request frame out, one reply frame back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qvproto/byte_stream.hpp"
#include "qvproto/guest_frame.hpp"
#include "qvproto/json_value.hpp"
#include "qvproto/text_map.hpp"

namespace qvproto {

struct GuestMessage {
    std::uint16_t command = 0;
    std::uint32_t request_id = 0;
    std::uint32_t status_code = 0;  // shown as a signed number
    std::uint32_t flags = 0;
    Bytes body;
};

struct GuestError {
    enum class Kind { Connection, Guest };
    Kind kind = Kind::Connection;
    std::int32_t status = 0;  // guest failures only
    std::string message;
    std::string reason;  // guest failures that carry one (qvproto/reason_codes.hpp)

    static GuestError connection(std::string text) { return {Kind::Connection, 0, std::move(text), {}}; }
    static GuestError guest(std::int32_t status, std::string text, std::string why = {}) {
        return {Kind::Guest, status, std::move(text), std::move(why)};
    }
    // "guest connection: {}" or "guest error {}: {}".
    std::string to_string() const;
};

std::expected<GuestMessage, GuestError> guest_exchange(ByteStream& stream, const GuestMessage& request);
// The same, the reply's body received into the memory of `body_room` (taken from it; hand the
// body back for the next reply): a stream of 1 MiB reads then costs no fresh memory, nor its
// clearing, per reply.
std::expected<GuestMessage, GuestError> guest_exchange(ByteStream& stream, const GuestMessage& request,
                                                       Bytes& body_room);

// Process-wide request ids: start at 1, never 0.
std::uint32_t next_guest_request_id();
void set_next_guest_request_id(std::uint32_t value);  // for tests
// A request the engine originates: the next id, flags 1 when there is a body.
GuestMessage new_guest_request(std::uint16_t command, Bytes body);
GuestMessage new_guest_request(std::uint16_t command, const TextMap& form);

std::string encode_form(const TextMap& form);
TextMap decode_form(std::string_view text);
void percent_encode(std::string_view text, std::string& out);
std::string percent_decode(std::string_view text);
// The decoded body when flags bit 0 is set, else {}.
TextMap parse_form_body(const GuestMessage& reply);
// The form in front of the first empty line of a body (writeFile bodies).
std::optional<TextMap> parse_form_header(std::span<const std::uint8_t> body);
std::string guest_error_text(const GuestMessage& reply);
// The reply form's `reason`, or the empty text.
std::string guest_error_reason(const GuestMessage& reply);

}  // namespace qvproto
