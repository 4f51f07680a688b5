// Security descriptors from SDDL text. Stand-in on this OS: a descriptor is its SDDL text
// (NUL-terminated); the file modes that give its access are chosen where it is applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvwin {

// None when the text is not SDDL (it must begin with "O:", "G:", "D:" or "S:").
std::optional<std::vector<std::uint8_t>> security_descriptor_from_sddl(std::string_view sddl);
// The SID of an OS user: S-1-22-1-<uid> for a Unix user.
std::string user_sid(std::uint32_t uid);

}  // namespace qvwin
