// Kernel log records as the agent collects them after a mount: one record per read, as
// /dev/kmsg hands them out, here through a socket that keeps each record whole. The first byte
// picks the disk and the file system type whose records are kept; records are separated by NUL
// bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "guest/agent/mounts/mount_attempts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const kDisks[] = {"", "loop3", "sda", "loop"};
    if (size == 0) return 0;
    static const char* const kTypes[] = {"", "ext4", "hfsplus", "vfat"};
    const char* disk = kDisks[data[0] % 4];
    const char* type = kTypes[data[0] / 4 % 4];
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const std::uint8_t* rest = data + 1;
    std::size_t left = size - 1;
    while (left > 0) {
        const void* nul = std::memchr(rest, 0, left);
        const std::size_t length =
            nul == nullptr ? left : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - rest);
        // A full socket ends the records; the reader must not wait for more.
        if (::send(pair[1], rest, length, MSG_DONTWAIT) < 0) break;
        rest += length;
        left -= length;
        if (nul != nullptr) {
            ++rest;
            --left;
        }
    }
    ::close(pair[1]);
    char out[vellumd::kKernelMessagesSize];
    std::memset(out, 'x', sizeof out);
    vellumd::read_kernel_messages(pair[0], out, disk, type);
    if (strnlen(out, sizeof out) == sizeof out) __builtin_trap();
    return 0;
}
