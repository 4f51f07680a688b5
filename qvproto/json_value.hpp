// The protocol's one JSON representation, with the member builders and lookups that the
// record and envelope writers use, plus base64 for binary data carried inside JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qvproto {

using Bytes = std::vector<std::uint8_t>;

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
// Members stay in insertion (or document) order; duplicate keys are kept.
using JsonObject = std::vector<JsonMember>;

enum class JsonKind { Null, Bool, Number, String, Array, Object };

class JsonValue {
public:
    JsonValue() = default;
    explicit JsonValue(bool b) : v_(b) {}
    explicit JsonValue(double n) : v_(n) {}
    explicit JsonValue(std::string s) : v_(std::move(s)) {}
    explicit JsonValue(JsonArray a) : v_(std::move(a)) {}
    explicit JsonValue(JsonObject o) : v_(std::move(o)) {}

    static JsonValue array() { return JsonValue(JsonArray{}); }
    static JsonValue object() { return JsonValue(JsonObject{}); }

    JsonKind kind() const { return static_cast<JsonKind>(v_.index()); }
    bool is_null() const { return kind() == JsonKind::Null; }
    bool is_bool() const { return kind() == JsonKind::Bool; }
    bool is_number() const { return kind() == JsonKind::Number; }
    bool is_string() const { return kind() == JsonKind::String; }
    bool is_array() const { return kind() == JsonKind::Array; }
    bool is_object() const { return kind() == JsonKind::Object; }

    // Typed access; nullptr when the value is of another kind.
    const bool* as_bool() const { return std::get_if<bool>(&v_); }
    const double* as_number() const { return std::get_if<double>(&v_); }
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    const JsonArray* as_array() const { return std::get_if<JsonArray>(&v_); }
    JsonArray* as_array() { return std::get_if<JsonArray>(&v_); }
    const JsonObject* as_object() const { return std::get_if<JsonObject>(&v_); }
    JsonObject* as_object() { return std::get_if<JsonObject>(&v_); }

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    std::variant<std::monostate, bool, double, std::string, JsonArray, JsonObject> v_;
};

// Reading and writing (json_reader.cpp, json_writer.cpp).
std::expected<JsonValue, std::string> parse_json(std::string_view text);
// A document that could not be read: whether it was refused for its count of values or is
// malformed, and the text that says where, for logs.
struct JsonReadError {
    enum class Kind { Malformed, TooManyValues };
    Kind kind = Kind::Malformed;
    std::string text;
};
// The same, refusing a document of more than `max_values` values (members and items count
// each): a value costs many times the bytes of a short one's text.
std::expected<JsonValue, JsonReadError> parse_json(std::string_view text, std::size_t max_values);
std::string write_json(const JsonValue& value);
// Appends the compact text to `out`, so a frame can be built in one buffer.
void write_json_to(std::string& out, const JsonValue& value);
// The text write_json_to gives a string or a number, for writers that skip building a value.
void write_json_string(std::string& out, std::string_view text);
void write_json_number(std::string& out, double number);

// Lookups: the first member with the key, compared byte for byte.
const JsonValue* object_get(const JsonValue& value, std::string_view key);
std::expected<std::string, std::string> get_text(const JsonValue& object, std::string_view key);
std::expected<double, std::string> get_number(const JsonValue& object, std::string_view key);
std::string get_text_or_empty(const JsonValue& object, std::string_view key);
// The same text without a copy: valid while the object is.
std::string_view text_member(const JsonValue& object, std::string_view key);

// Builders: append one member and return the object; a target that is not an object is
// returned unchanged.
JsonValue& put_member(JsonValue& object, std::string_view key, JsonValue value);
JsonValue& put_member(JsonValue& object, std::string_view key, std::string_view text);
JsonValue& put_member(JsonValue& object, std::string_view key, const char* text);
JsonValue& put_member(JsonValue& object, std::string_view key, bool value);
JsonValue& put_member(JsonValue& object, std::string_view key, std::int32_t value);
JsonValue& put_member(JsonValue& object, std::string_view key, std::uint32_t value);
JsonValue& put_member(JsonValue& object, std::string_view key, std::uint16_t value);
JsonValue& put_member(JsonValue& object, std::string_view key, std::int64_t value);
JsonValue& put_member(JsonValue& object, std::string_view key, std::uint64_t value);

JsonValue json_string(std::string_view text);
JsonValue json_text_array(std::span<const std::string> texts);

// An array of records, each written by `write`, in list order.
template <typename Record, typename Writer>
JsonValue json_array_of(const std::vector<Record>& records, Writer write) {
    JsonArray items;
    items.reserve(records.size());
    for (const auto& record : records) items.push_back(write(record));
    return JsonValue(std::move(items));
}

// Base64 (base64.cpp): standard alphabet with padding; the decoder also takes the URL-safe
// letters and skips padding, CR, LF and spaces.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::expected<Bytes, std::string> base64_decode(std::string_view text);
// The same into `out`, written over in the memory it has: a reader of many large bodies in turn
// spares each one fresh memory and its zeroing. `out` holds nothing of use on failure.
std::expected<void, std::string> base64_decode_into(std::string_view text, Bytes& out);

}  // namespace qvproto
