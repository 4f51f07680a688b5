// The two registry questions the platform layer asks of HKEY_LOCAL_MACHINE (64-bit view),
// taken as functions so that callers pass the registry they use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qvwin {

struct HklmReader {
    // Whether the key exists.
    std::function<bool(std::string_view key)> key_exists;
    // The named value of the key as text, or nothing when it cannot be read as text.
    std::function<std::optional<std::string>(std::string_view key, std::string_view value)> read_text;
};

}  // namespace qvwin
