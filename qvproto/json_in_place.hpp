// JSON text with one long string written in place by the caller: a frame can hold a base64
// body without the body first becoming a JSON string of its own, and a frame read back can hand
// that body over without copying it into one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qvproto/json_value.hpp"

namespace qvproto {

// write_json_to, but the string value at `left_out` (an address inside `value`) is written as ""
// and its text is left to the caller: returns the offset in `out` where it belongs (between the
// quotes), or npos when `value` does not hold it. The text put there must need no escapes.
std::size_t write_json_leaving_out(std::string& out, const JsonValue& value, const std::string* left_out);

// The string member `inner_key` of the object member `outer_key` of the top object (the first
// of each, as lookups find them).
struct LiftedString {
    std::string_view outer_key;
    std::string_view inner_key;
    std::optional<std::string_view> text;  // its text inside the parsed text, when it was lifted
};

// parse_json, except that the string `lift` names, when it holds no escape, is left in the text:
// its value is "" and `lift.text` views it (its value is exactly that text).
std::expected<JsonValue, std::string> parse_json_lifting(std::string_view text, LiftedString& lift);

constexpr std::size_t base64_encoded_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// Writes exactly base64_encoded_length(bytes.size()) letters at out.
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out);

}  // namespace qvproto
