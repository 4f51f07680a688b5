// The guest frame layout and the guest operation table, shared by the engine's client and
// the guest agent so both sides speak one format. Header-only and allocation-free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qvproto/byte_order.hpp"

namespace qvproto {

inline constexpr std::uint32_t kGuestMagic = 0x56534653;  // "SFSV" little-endian
inline constexpr std::uint16_t kGuestVersion = 1;
inline constexpr std::size_t kGuestHeaderSize = 36;
inline constexpr std::uint64_t kGuestMaxRequestBody = 1'064'960;   // 0x104000
inline constexpr std::uint64_t kGuestMaxTextReply = 4'194'304;
inline constexpr std::uint64_t kGuestMaxResponseBody = 268'435'456;  // 256 MiB
inline constexpr std::uint32_t kGuestFlagForm = 1;  // body is form text
inline constexpr std::uint32_t kGuestFlagRaw = 2;   // body is raw data (readFile replies)
// On a request: its success reply leaves out the agent's status key set, which a caller that
// reads none of it (a drive letter) would only have the agent format and send.
inline constexpr std::uint32_t kGuestFlagBrief = 4;
inline constexpr std::uint16_t kGuestAgentPort = 4040;

struct GuestFrameHeader {
    std::uint32_t magic = kGuestMagic;
    std::uint16_t version = kGuestVersion;
    std::uint16_t command = 0;
    std::uint32_t request_id = 0;
    std::uint32_t status_code = 0;
    std::uint32_t flags = 0;
    std::uint64_t body_length = 0;
    // The reserved 8 bytes are written as zero and never examined.
};

constexpr void encode_guest_header(const GuestFrameHeader& h, unsigned char* out) {
    store_le<std::uint32_t>(out + 0, h.magic);
    store_le<std::uint16_t>(out + 4, h.version);
    store_le<std::uint16_t>(out + 6, h.command);
    store_le<std::uint32_t>(out + 8, h.request_id);
    store_le<std::uint32_t>(out + 12, h.status_code);
    store_le<std::uint32_t>(out + 16, h.flags);
    store_le<std::uint64_t>(out + 20, h.body_length);
    store_le<std::uint64_t>(out + 28, 0);
}

constexpr GuestFrameHeader decode_guest_header(const unsigned char* in) {
    GuestFrameHeader h;
    h.magic = load_le<std::uint32_t>(in + 0);
    h.version = load_le<std::uint16_t>(in + 4);
    h.command = load_le<std::uint16_t>(in + 6);
    h.request_id = load_le<std::uint32_t>(in + 8);
    h.status_code = load_le<std::uint32_t>(in + 12);
    h.flags = load_le<std::uint32_t>(in + 16);
    h.body_length = load_le<std::uint64_t>(in + 20);
    return h;
}

constexpr bool guest_header_valid(const GuestFrameHeader& h) {
    return h.magic == kGuestMagic && h.version == kGuestVersion;
}

enum class GuestOp : std::uint16_t {
    ping = 1,
    status = 2,
    prepareStorage = 3,
    assembleRaid = 4,
    activateLVM = 5,
    mountExport = 6,
    listDirectory = 7,
    shutdown = 8,
    listDirectoryDetailed = 9,
    readFile = 10,
    createDirectory = 11,
    writeFile = 12,
    moveItem = 13,
    deleteItem = 14,
    unmountExport = 15,
    probeStorage = 16,
    assembleStorage = 17,
    exportControl = 18,
    listSnapshots = 19,
    startJob = 20,
    jobStatus = 21,
    hashFile = 22,
    mountHostShare = 23,
    readTest = 24,
    attachImage = 25,
    unlockVolume = 26,
    diagnose = 27,
    mdRecreate = 28,
    attachNBD = 29,
    statItem = 30,
    truncateFile = 31,
    nfsMountPorts = 32,
    setItemMeta = 33,
};

inline constexpr std::uint16_t kGuestOpCount = 33;

// Names indexed by code - 1.
inline constexpr std::array<std::string_view, kGuestOpCount> kGuestOpNames = {
    "ping",          "status",         "prepareStorage", "assembleRaid",
    "activateLVM",   "mountExport",    "listDirectory",  "shutdown",
    "listDirectoryDetailed", "readFile", "createDirectory", "writeFile",
    "moveItem",      "deleteItem",     "unmountExport",  "probeStorage",
    "assembleStorage", "exportControl", "listSnapshots", "startJob",
    "jobStatus",     "hashFile",       "mountHostShare", "readTest",
    "attachImage",   "unlockVolume",   "diagnose",       "mdRecreate",
    "attachNBD",     "statItem",       "truncateFile",   "nfsMountPorts",
    "setItemMeta",
};

constexpr std::string_view guest_op_name(std::uint32_t code) {
    if (code < 1 || code > kGuestOpCount) return "unknown";
    return kGuestOpNames[code - 1];
}

// 0 when the name is not an operation.
constexpr std::uint16_t guest_op_code(std::string_view name) {
    for (std::uint16_t i = 0; i < kGuestOpCount; ++i) {
        if (kGuestOpNames[i] == name) return static_cast<std::uint16_t>(i + 1);
    }
    return 0;
}

static_assert(guest_op_name(33) == "setItemMeta" && guest_op_name(34) == "unknown" &&
              guest_op_code("attachNBD") == 29);

}  // namespace qvproto
