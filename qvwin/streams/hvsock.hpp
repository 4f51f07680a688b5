// Hyper-V sockets between the engine and its utility VMs.
//
// Stand-in on this OS: the socket (VM id, service id) is the Unix stream socket
// H/vm/<vm id>/vsock/<port>, where the port is the Data1 of a vsock service id (any other
// service id uses its GUID text as the name). The 36-byte address layout is kept for the
// callers that build it. Errors carry Winsock numbers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "qvproto/byte_stream.hpp"
#include "qvwin/base/guid.hpp"

namespace qvwin {

inline constexpr std::uint16_t kAfHyperV = 34;
inline constexpr std::uint32_t kHvProtocolRaw = 1;

// family, reserved, VM id, service id: 36 bytes as the platform lays them out.
std::array<std::uint8_t, 36> hvsock_address(const GUID& vm_id, const GUID& service_id);
std::filesystem::path hvsock_path(const GUID& vm_id, const GUID& service_id);

class ListeningSocket;

class HvSocket final : public qvproto::ByteStream {
public:
    HvSocket() = default;
    explicit HvSocket(int fd);
    HvSocket(HvSocket&& other) noexcept;
    HvSocket& operator=(HvSocket&& other) noexcept;
    HvSocket(const HvSocket&) = delete;
    HvSocket& operator=(const HvSocket&) = delete;
    ~HvSocket() override;

    std::expected<std::size_t, qvproto::IoError> read_some(std::span<std::byte> buffer) override;
    std::expected<std::size_t, qvproto::IoError> write_some(
        std::span<const std::byte> buffer) override;

    bool valid() const { return fd_.load() >= 0; }
    int native_fd() const { return fd_.load(); }
    // Ends both directions: a receive or accept blocked in another thread returns.
    void shutdown();
    void close();

private:
    friend std::expected<HvSocket, qvproto::IoError> hvsock_listen(const GUID&, const GUID&);
    std::atomic<int> fd_{-1};
    std::shared_ptr<ListeningSocket> listening_;  // set on listening sockets
};

// Fails while the VM has no vsock folder: one that is not running, or no longer.
std::expected<HvSocket, qvproto::IoError> hvsock_listen(const GUID& vm_id,
                                                        const GUID& service_id);
std::expected<HvSocket, qvproto::IoError> hvsock_accept(HvSocket& listening);
std::expected<HvSocket, qvproto::IoError> hvsock_connect(const GUID& vm_id,
                                                         const GUID& service_id,
                                                         std::uint32_t timeout_ms);
void set_socket_timeouts(HvSocket& socket, std::uint32_t ms);
// Waits at most ms for something to read (bytes, the end or an error): false when nothing came.
bool hvsock_readable_within(HvSocket& socket, std::uint32_t ms);
std::expected<std::size_t, qvproto::IoError> hvsock_recv(HvSocket& socket,
                                                         std::span<std::byte> buffer);
std::expected<std::size_t, qvproto::IoError> hvsock_send(HvSocket& socket,
                                                         std::span<const std::byte> bytes);

}  // namespace qvwin
