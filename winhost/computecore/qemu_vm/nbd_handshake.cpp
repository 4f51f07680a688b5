/*
 * Negotiates one NBD export on a connected socket and leaves the socket at the first byte of the
 * transmission phase. serve_nbd_handshake() sends the greeting, takes the client's flags, then
 * answers options one at a time until one of them settles the export or the client gives up.
 * Replies are built whole in a byte vector, with big-endian fields, before they are sent. Each
 * read asks for an exact size, so nothing of the transmission phase is swallowed. The descriptor
 * stays open on every return and remains the caller's to close.
 */
#include "qvproto/byte_order.hpp"
#include "winhost/computecore/qemu_vm/nbd_handshake.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace qemu_vm {
namespace {

constexpr std::uint64_t kMagic = 0x4e42444d41474943ULL;        // "NBDMAGIC"
constexpr std::uint64_t kOptionMagic = 0x49484156454f5054ULL;  // "IHAVEOPT"
constexpr std::uint64_t kReplyMagic = 0x3e889045565a9ULL;
constexpr std::uint16_t kFixedNewstyle = 1;
constexpr std::uint16_t kNoZeroes = 2;
constexpr std::uint32_t kOptExportName = 1;
constexpr std::uint32_t kOptAbort = 2;
constexpr std::uint32_t kOptInfo = 6;
constexpr std::uint32_t kOptGo = 7;
constexpr std::uint32_t kRepAck = 1;
constexpr std::uint32_t kRepInfo = 3;
constexpr std::uint32_t kRepErrUnsupported = 0x80000001;
constexpr std::uint16_t kInfoExport = 0;
constexpr std::uint16_t kInfoBlockSize = 3;
constexpr std::uint16_t kFlagHasFlags = 1;
constexpr std::uint16_t kFlagReadOnly = 2;
constexpr std::uint16_t kFlagSendFlush = 4;
constexpr std::uint32_t kMaxOptionBytes = 4096;
constexpr std::uint32_t kMaxPayload = 32 << 20;

using Bytes = std::vector<unsigned char>;

using qvproto::get_be;

// Appends the low bytes of the value, highest first; at most 8 fit the field. The value 3 in 2
// bytes gives 00 03.
void put_be(Bytes& out, std::uint64_t value, int bytes) {
    unsigned char field[8];
    qvproto::put_be(field, value, bytes);
    out.insert(out.end(), field, field + bytes);
}

bool send_handshake_bytes(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_handshake_bytes(int fd, unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = recv(fd, out + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool option_reply(int fd, std::uint32_t option, std::uint32_t type, const Bytes& data = {}) {
    Bytes reply;
    put_be(reply, kReplyMagic, 8);
    put_be(reply, option, 4);
    put_be(reply, type, 4);
    put_be(reply, data.size(), 4);
    reply.insert(reply.end(), data.begin(), data.end());
    return send_handshake_bytes(fd, reply);
}

// A read-only export gives 1 | 4 | 2 = 7, a writable one 1 | 4 = 5.
std::uint16_t transmission_flags(const NbdExportInfo& info) {
    return kFlagHasFlags | kFlagSendFlush | (info.read_only ? kFlagReadOnly : 0);
}

}  // namespace

bool serve_nbd_handshake(int fd, const NbdExportInfo& info) {
    Bytes greeting;
    put_be(greeting, kMagic, 8);
    put_be(greeting, kOptionMagic, 8);
    put_be(greeting, kFixedNewstyle | kNoZeroes, 2);
    unsigned char client_flags[4];
    if (!send_handshake_bytes(fd, greeting) ||
        !receive_handshake_bytes(fd, client_flags, sizeof client_flags))
        return false;
    const bool no_zeroes = (get_be(client_flags, 4) & kNoZeroes) != 0;
    for (;;) {
        unsigned char header[16];
        if (!receive_handshake_bytes(fd, header, sizeof header) ||
            get_be(header, 8) != kOptionMagic)
            return false;
        const auto option = static_cast<std::uint32_t>(get_be(header + 8, 4));
        const auto length = static_cast<std::uint32_t>(get_be(header + 12, 4));
        // The length is the client's, so it is bounded before it sizes the buffer. The data is
        // read even for a refused option, or the next header would start in the wrong place.
        if (length > kMaxOptionBytes) return false;
        Bytes data(length);
        if (length > 0 && !receive_handshake_bytes(fd, data.data(), length)) return false;
        switch (option) {
            case kOptExportName: {
                // This option has no reply header and ends the negotiation: 8 + 2 = 10 bytes, or
                // 134 with the zeroes when the client did not waive them. The name in data is not
                // looked at, since there is one export.
                Bytes reply;
                put_be(reply, info.size, 8);
                put_be(reply, transmission_flags(info), 2);
                if (!no_zeroes) reply.resize(reply.size() + 124, 0);
                return send_handshake_bytes(fd, reply);
            }
            case kOptAbort:
                option_reply(fd, option, kRepAck);
                return false;
            case kOptInfo:
            case kOptGo: {
                Bytes exported;
                put_be(exported, kInfoExport, 2);
                put_be(exported, info.size, 8);
                put_be(exported, transmission_flags(info), 2);
                Bytes sizes;
                put_be(sizes, kInfoBlockSize, 2);
                // The minimum and preferred block sizes are both one sector; the largest payload
                // is 32 << 20 = 33554432 bytes.
                put_be(sizes, info.sector_size, 4);
                put_be(sizes, info.sector_size, 4);
                put_be(sizes, kMaxPayload, 4);
                if (!option_reply(fd, option, kRepInfo, exported) ||
                    !option_reply(fd, option, kRepInfo, sizes) ||
                    !option_reply(fd, option, kRepAck))
                    return false;
                // Info only asks, so the loop waits for the next option; Go gets the same answer
                // and starts the transmission.
                if (option == kOptGo) return true;
                break;
            }
            default:
                if (!option_reply(fd, option, kRepErrUnsupported)) return false;
        }
    }
}

}  // namespace qemu_vm
