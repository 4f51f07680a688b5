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
    // When given, the letters the string starts with are decoded into it on the way past, so the
    // caller decodes only what is left, not the whole string a second time: `decoded` letters
    // (whole groups of four) went there, as base64_decode_leading puts them.
    Bytes* decode_into = nullptr;
    std::size_t decoded = 0;
};

// parse_json, except that the string `lift` names, when it holds no escape, is left in the text:
// its value is "" and `lift.text` views it (its value is exactly that text).
std::expected<JsonValue, std::string> parse_json_lifting(std::string_view text, LiftedString& lift);

constexpr std::size_t base64_encoded_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// Writes exactly base64_encoded_length(bytes.size()) letters at out.
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out);
// Decodes the whole groups of four plain letters `text` starts with, as long as they come, into
// the front of `out` (given room for all of `text`): the letters read.
std::size_t base64_decode_leading(std::string_view text, Bytes& out);
// base64_decode_into of letters whose first `done` base64_decode_leading already put in `out`;
// `text` is the letters after them.
std::expected<void, std::string> base64_decode_rest(std::string_view text, std::size_t done, Bytes& out);

}  // namespace qvproto
