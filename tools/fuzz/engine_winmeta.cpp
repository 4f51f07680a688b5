// The side file of Windows metadata a letter reads back from the served volume, where anything
// may have written it: parsed, written out and parsed again, the table stays the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/letters/winmeta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto records = letters::parse_winmeta(text);
    const std::string written = letters::winmeta_text(records);
    if (letters::winmeta_text(letters::parse_winmeta(written)) != written) __builtin_trap();
    return 0;
}
