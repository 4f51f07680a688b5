// The two small JSON text helpers used around Host Compute Service documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvwin {

// The string value of the first `"key"` at any depth that is followed by a colon and a string;
// a text search, not a parse.
std::optional<std::string> json_text_member(std::string_view document, std::string_view key);

// The text escaped for use inside a JSON string.
std::string json_escape(std::string_view text);

}  // namespace qvwin
