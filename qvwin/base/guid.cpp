/*
 * Makes version 4 GUIDs from keyed hashes of the clock, and converts GUIDs to and from text and
 * vsock ports. random_guid() joins two 64-bit halves, each hashed by a fresh hasher from
 * next_hasher(), whose keys belong to the thread and so need no lock. Parsing filters its text
 * through keep_hex_digits() first, because hex_number() does not check for characters that are not
 * digits.
 */
#include "qvwin/base/guid.hpp"

#include "qvwin/base/siphash.hpp"

#include <sys/random.h>

#include <chrono>

#include <fmt/format.h>

namespace qvwin {
namespace {

struct ThreadKeys {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    bool ready = false;
};

// Each hasher gets its own key: the thread's first key advances by one per hasher.
SipHasher13 next_hasher() {
    thread_local ThreadKeys keys;
    if (!keys.ready) {
        std::uint64_t k[2] = {0, 0};
        std::size_t got = 0;
        auto* out = reinterpret_cast<std::uint8_t*>(k);
        while (got < sizeof k) {
            // The kernel may give fewer bytes than asked, or none when a signal interrupts; only a
            // positive count advances, and the loop asks for the rest.
            ssize_t n = getrandom(out + got, sizeof k - got, 0);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        keys = {k[0], k[1], true};
    }
    SipHasher13 h(keys.k0, keys.k1);
    keys.k0 += 1;
    return h;
}

std::uint64_t guid_half(std::uint64_t index) {
    SipHasher13 h = next_hasher();
    std::uint8_t bytes[16];
    // Written low byte first by shifting, so the hashed bytes do not depend on the machine's byte
    // order.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(index >> (8 * i));
    h.write(std::span<const std::uint8_t>(bytes, 8));
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A 128-bit count whose upper half stays zero until the year 2554.
    std::uint64_t nanos = 0;
    if (since.count() > 0)
        nanos = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    for (int i = 0; i < 16; ++i)
        bytes[i] = i < 8 ? static_cast<std::uint8_t>(nanos >> (8 * i)) : 0;
    h.write(std::span<const std::uint8_t>(bytes, 16));
    return h.finish();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint64_t hex_number(std::string_view digits) {
    std::uint64_t v = 0;
    for (char c : digits) v = (v << 4) | static_cast<std::uint64_t>(hex_value(c));
    return v;
}

constexpr std::array<std::uint8_t, 8> kVsockTemplateData4 = {0xBD, 0x58, 0x64, 0x00,
                                                             0x6A, 0x79, 0x86, 0xD3};

}  // namespace

GUID random_guid() {
    std::uint64_t h0 = guid_half(0);
    std::uint64_t h1 = guid_half(1);
    GUID g;
    // For h0 = 0x1122334455667788, data1 is 0x11223344, data2 is 0x5566 and data3 is 0x0788 +
    // 0x4000 = 0x4788, whose leading 4 is the GUID version.
    g.data1 = static_cast<std::uint32_t>(h0 >> 32);
    g.data2 = static_cast<std::uint16_t>(h0 >> 16);
    g.data3 = static_cast<std::uint16_t>((h0 & 0x0FFF) + 0x4000);
    for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<std::uint8_t>(h1 >> (56 - 8 * i));
    // The top two bits become binary 10, the standard variant: 0xFF turns into 0xBF and 0x00 into
    // 0x80.
    g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80);
    return g;
}

std::string format_guid(const GUID& g) {
    return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                       g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

std::string keep_hex_digits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (hex_value(c) >= 0) out.push_back(c);
    }
    return out;
}

std::optional<GUID> parse_guid_hex(std::string_view text) {
    std::string d = keep_hex_digits(text);
    // Dashes and braces are already gone, so only the digit count is checked, not where the
    // separators stood.
    if (d.size() != 32) return std::nullopt;
    std::string_view v = d;
    GUID g;
    g.data1 = static_cast<std::uint32_t>(hex_number(v.substr(0, 8)));
    g.data2 = static_cast<std::uint16_t>(hex_number(v.substr(8, 4)));
    g.data3 = static_cast<std::uint16_t>(hex_number(v.substr(12, 4)));
    // Each byte takes two digits from position 16 on; the last, i = 7, reads digits 30 and 31.
    for (std::size_t i = 0; i < 8; ++i)
        g.data4[i] = static_cast<std::uint8_t>(hex_number(v.substr(16 + 2 * i, 2)));
    return g;
}

GUID vsock_service_id(std::uint32_t port) {
    return GUID{port, 0xFACB, 0x11E6, kVsockTemplateData4};
}

std::optional<std::uint32_t> vsock_port_of(const GUID& id) {
    // All fields but data1 must equal the template, since any port value is possible there.
    if (id.data2 != 0xFACB || id.data3 != 0x11E6 || id.data4 != kVsockTemplateData4)
        return std::nullopt;
    return id.data1;
}

}  // namespace qvwin
