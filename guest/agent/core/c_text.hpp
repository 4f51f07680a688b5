// Small tests on NUL-terminated texts, as the agent's sysfs and device-mapper names come.
#pragma once

#include <cstring>

namespace vellumd {

inline bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace vellumd
