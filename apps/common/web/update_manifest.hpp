// The checks an update manifest must pass before its offer is believed: the download
// address, the signature over its identity, the version order and the staged rollout.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qvproto/json_value.hpp"

namespace apps {

// Compared as lists of numbers; a list that is a prefix of the other is smaller.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);
// https on one of the maker's download hosts, nothing a shell or browser could misread.
bool update_url_allowed(std::string_view address);
// edition|channel|full_version|sha256 (lower case)|file_name
std::string manifest_signed_text(const qvproto::JsonValue& manifest);
bool verify_update_manifest(const qvproto::JsonValue& manifest);
bool in_rollout(std::string_view device_id, std::string_view version, std::uint32_t percentage);
// The manifest's "rollout" clamped to 0..100 and truncated; 100 when missing.
std::uint32_t manifest_rollout(const qvproto::JsonValue& manifest);
// False only when the stored value is this version put off today.
bool offer_not_postponed(std::string_view version, const std::optional<std::string>& later, std::int64_t today);

}  // namespace apps
