// A connection to the guest agent of one utility VM (vsock port 4040 over a Hyper-V socket).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qvproto/byte_stream.hpp"
#include "qvproto/guest_client.hpp"
#include "qvwin/base/guid.hpp"
#include "qvwin/streams/hvsock.hpp"

namespace engine {

inline constexpr std::uint32_t kGuestSocketTimeoutMs = 600'000;
inline constexpr std::uint32_t kGuestConnectAttemptMs = 1'000;
inline constexpr std::chrono::milliseconds kGuestConnectRetryPause{200};
// Connections a rescue's requests may open beside its first while that one is busy (the guest
// agent serves 16 in all).
inline constexpr std::size_t kRescueSpareGuestLinks = 3;

// Asked while an exchange waits for its turn or its reply: a text ends the wait, and the
// exchange fails with that text as a connection failure.
using ExchangeWatch = std::function<std::optional<std::string>()>;
inline constexpr std::chrono::milliseconds kExchangeWatchPause{200};

class GuestConnection {
  public:
    GuestConnection() = default;
    explicit GuestConnection(qvwin::HvSocket socket) : socket_(std::move(socket)) {}

    bool is_open() const { return socket_.valid(); }
    qvwin::HvSocket& socket() { return socket_; }
    void close() { socket_.close(); }

    // One request and its reply. A connection failure (time-out, short read, wrong header or
    // id) leaves the stream out of step, so the connection is closed and the next request
    // needs a new one.
    // With `body_room`, the reply's body is received into its memory (see qvproto::guest_exchange).
    std::expected<qvproto::GuestMessage, qvproto::GuestError> exchange(
        const qvproto::GuestMessage& request, const ExchangeWatch& watch = {}, qvproto::Bytes* body_room = nullptr);

  private:
    qvwin::HvSocket socket_;
};

// A connection that several threads of one drive session or rescue share: one exchange at a
// time under its lock. With spares allowed, a request that finds it busy takes a spare
// connection instead, so a read that waits on a stalled disk holds up no listing or status.
struct SharedGuestConnection {
    SharedGuestConnection(GuestConnection opened, const qvwin::GUID& runtime,
                          std::size_t spares_allowed = 0)
        : connection(std::move(opened)), runtime_id(runtime), max_spares(spares_allowed) {}
    std::timed_mutex lock;
    GuestConnection connection;  // under lock
    qvwin::GUID runtime_id;      // where a closed connection is opened again
    const std::size_t max_spares;

    struct Spare {
        GuestConnection connection;
        bool busy = false;
    };
    std::mutex spares_lock;
    std::vector<std::shared_ptr<Spare>> spares;  // under spares_lock
    bool shut = false;                           // under spares_lock

    // Ends every exchange still waiting, on the connection and its spares; no spare is opened
    // after it.
    void shutdown();
};

// One exchange under the lock; a connection that an earlier failure closed is opened again
// first (5 s to connect).
std::expected<qvproto::GuestMessage, qvproto::GuestError> exchange_reopening(
    std::mutex& lock, GuestConnection& connection, const qvwin::GUID& runtime_id,
    const qvproto::GuestMessage& request);
// With a watch, neither the wait for the connection nor the one for the reply outlasts it.
// With `body_room`, the reply's body is received into its memory.
std::expected<qvproto::GuestMessage, qvproto::GuestError> shared_guest_exchange(
    SharedGuestConnection& shared, const qvproto::GuestMessage& request, const ExchangeWatch& watch = {},
    qvproto::Bytes* body_room = nullptr);

// Tries every 200 ms until the deadline (at least once), and while `keep_trying`, when given,
// says there is still a guest to wait for; the last socket error on failure.
std::expected<GuestConnection, qvproto::IoError> connect_guest(
    const qvwin::GUID& runtime_id, std::chrono::seconds deadline,
    const std::function<bool()>& keep_trying = {});

}  // namespace engine
