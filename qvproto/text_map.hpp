// A sorted map of text keys to text values: reply fields, request arguments and guest form
// bodies. std::string compares bytes as unsigned, which is the order the protocol wants.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qvproto/json_value.hpp"

namespace qvproto {

using TextMap = std::map<std::string, std::string, std::less<>>;
using TextPair = std::pair<std::string, std::string>;

// A key given more than once keeps the pair that came last.
TextMap text_map_from_pairs(std::span<const TextPair> pairs);
// The string members of an object; other members are dropped, a non-object gives {}.
TextMap text_map_from_members(const JsonValue& value);
std::optional<std::string> text_map_get(const TextMap& map, std::string_view key);
JsonValue fields_to_json(const TextMap& map);

}  // namespace qvproto
