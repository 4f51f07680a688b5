// The DOS attribute text a file system keeps for an entry, as the agent reads it into a
// listing: the attributes are digits that fit their buffer, whatever the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "guest/agent/files/listings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The agent reads at most 127 bytes of the attribute; longer texts are tried as well.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    char attrs[32];
    std::memset(attrs, 'x', sizeof attrs);
    long long btime = 0;
    bool has_btime = false;
    vellumd::parse_dos_xattr(text.data(), attrs, btime, has_btime);
    const std::size_t length = strnlen(attrs, sizeof attrs);
    if (length == sizeof attrs) __builtin_trap();
    for (std::size_t i = 0; i < length; ++i) {
        if (attrs[i] < '0' || attrs[i] > '9') __builtin_trap();
    }
    if (!has_btime && btime != 0) __builtin_trap();
    return 0;
}
