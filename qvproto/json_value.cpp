/*
 * Finds and appends members of JSON objects for the code that reads and writes protocol messages.
 * The typed lookups go through object_get and then check the member's kind, so an absent key and a
 * value of the wrong kind end the same way. The typed builders turn their argument into a
 * JsonValue and hand it to the one put_member that does the appending. Numbers of every width
 * become a double on the way.
 */
#include "qvproto/json_value.hpp"

#include <fmt/format.h>

namespace qvproto {

// Linear scan, so a later duplicate of the key is not seen. The pointer leads into the object's
// own vector, and appending to that object may reallocate it and leave the pointer dangling.
const JsonValue* object_get(const JsonValue& value, std::string_view key) {
    const JsonObject* members = value.as_object();
    if (members == nullptr) return nullptr;
    for (const auto& [name, member] : *members) {
        if (name == key) return &member;
    }
    return nullptr;
}

std::expected<std::string, std::string> get_text(const JsonValue& object, std::string_view key) {
    const JsonValue* member = object_get(object, key);
    const std::string* text = member != nullptr ? member->as_string() : nullptr;
    // The same error covers a value that is no object, an absent key and a member of another kind:
    // a number under the key is also reported as missing.
    if (text == nullptr) return std::unexpected(fmt::format("missing {}", key));
    return *text;
}

std::expected<double, std::string> get_number(const JsonValue& object, std::string_view key) {
    const JsonValue* member = object_get(object, key);
    const double* number = member != nullptr ? member->as_number() : nullptr;
    if (number == nullptr) return std::unexpected(fmt::format("missing {}", key));
    return *number;
}

std::string get_text_or_empty(const JsonValue& object, std::string_view key) {
    const JsonValue* member = object_get(object, key);
    const std::string* text = member != nullptr ? member->as_string() : nullptr;
    // A caller that must tell an absent member from an empty string needs get_text instead.
    return text != nullptr ? *text : std::string();
}

std::string_view text_member(const JsonValue& object, std::string_view key) {
    const JsonValue* member = object_get(object, key);
    const std::string* text = member != nullptr ? member->as_string() : nullptr;
    return text != nullptr ? std::string_view(*text) : std::string_view();
}

JsonValue& put_member(JsonValue& object, std::string_view key, JsonValue value) {
    // The key is not looked up first: putting "id" twice stores two members, and object_get keeps
    // returning the first.
    if (JsonObject* members = object.as_object()) members->emplace_back(std::string(key), std::move(value));
    return object;
}

JsonValue& put_member(JsonValue& object, std::string_view key, std::string_view text) {
    return put_member(object, key, json_string(text));
}

// Needed for string literals: without this overload a const char* would convert to bool in
// preference to std::string_view, and the member would be written as true.
JsonValue& put_member(JsonValue& object, std::string_view key, const char* text) {
    return put_member(object, key, json_string(text));
}

JsonValue& put_member(JsonValue& object, std::string_view key, bool value) {
    return put_member(object, key, JsonValue(value));
}

JsonValue& put_member(JsonValue& object, std::string_view key, std::int32_t value) {
    return put_member(object, key, JsonValue(static_cast<double>(value)));
}

JsonValue& put_member(JsonValue& object, std::string_view key, std::uint32_t value) {
    return put_member(object, key, JsonValue(static_cast<double>(value)));
}

JsonValue& put_member(JsonValue& object, std::string_view key, std::uint16_t value) {
    return put_member(object, key, JsonValue(static_cast<double>(value)));
}

JsonValue& put_member(JsonValue& object, std::string_view key, std::int64_t value) {
    // Exact up to 2^53 in magnitude; beyond that it rounds, so 9007199254740993 is stored as
    // 9007199254740992.
    return put_member(object, key, JsonValue(static_cast<double>(value)));
}

JsonValue& put_member(JsonValue& object, std::string_view key, std::uint64_t value) {
    // Rounds to the nearest binary64; values above 2^53 may lose low bits.
    return put_member(object, key, JsonValue(static_cast<double>(value)));
}

JsonValue json_string(std::string_view text) { return JsonValue(std::string(text)); }

JsonValue json_text_array(std::span<const std::string> texts) {
    JsonArray items;
    items.reserve(texts.size());
    for (const auto& text : texts) items.emplace_back(text);
    return JsonValue(std::move(items));
}

}  // namespace qvproto
