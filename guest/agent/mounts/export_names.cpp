/*
 * Checks names and paths that a request supplies before they reach the file system: the target
 * check accepts one fixed path or applies the name check to what follows the rescue prefix.
 */
#include "guest/agent/mounts/export_names.hpp"

#include <cstring>

namespace vellumd {

bool valid_export_name(const char* name) {
    std::size_t n = std::strlen(name);
    if (n < 1 || n > 200 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p != 0; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '/') return false;
    }
    return true;
}

bool allowed_export_target(const char* path) {
    if (std::strcmp(path, kLegacyExportTarget) == 0) return true;
    std::size_t n = std::strlen(kRescueTargetPrefix);
    // The prefix ends in a slash, so an empty rest or a further slash fails here.
    return std::strncmp(path, kRescueTargetPrefix, n) == 0 && valid_export_name(path + n);
}

}  // namespace vellumd
