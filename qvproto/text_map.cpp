/*
 * Builds sorted text maps from pairs or JSON members, looks keys up, and writes a map back as a
 * JSON object whose members follow the map's key order.
 */
#include "qvproto/text_map.hpp"

namespace qvproto {

TextMap text_map_from_pairs(std::span<const TextPair> pairs) {
    TextMap map;
    for (const auto& [key, text] : pairs) map.insert_or_assign(key, text);
    return map;
}

TextMap text_map_from_members(const JsonValue& value) {
    TextMap map;
    const JsonObject* members = value.as_object();
    if (members == nullptr) return map;
    for (const auto& [key, member] : *members) {
        // Non-strings are skipped before the insert, so "a":"1" followed by "a":2 leaves "1".
        if (const std::string* text = member.as_string()) map.insert_or_assign(key, *text);
    }
    return map;
}

std::optional<std::string> text_map_get(const TextMap& map, std::string_view key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

JsonValue fields_to_json(const TextMap& map) {
    JsonObject members;
    members.reserve(map.size());
    for (const auto& [key, text] : map) members.emplace_back(key, JsonValue(text));
    return JsonValue(std::move(members));
}

}  // namespace qvproto
