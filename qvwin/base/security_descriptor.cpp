/*
 * Turns SDDL text into NUL-terminated bytes after looking at its first two characters only, and
 * writes a uid as SID text.
 */
#include "qvwin/base/security_descriptor.hpp"

#include <string>

namespace qvwin {

std::optional<std::vector<std::uint8_t>> security_descriptor_from_sddl(std::string_view sddl) {
    if (sddl.size() < 2 || sddl[1] != ':' || std::string_view("OGDS").find(sddl[0]) == std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> descriptor(sddl.begin(), sddl.end());
    descriptor.push_back(0);
    return descriptor;
}

std::string user_sid(std::uint32_t uid) { return "S-1-22-1-" + std::to_string(uid); }

}  // namespace qvwin
