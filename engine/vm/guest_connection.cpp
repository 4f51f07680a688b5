#include "engine/vm/guest_connection.hpp"

#include <optional>
#include <thread>

#include "engine/vm/vm_document.hpp"

namespace engine {
namespace {

constexpr std::chrono::seconds kReopenDeadline{5};

// One exchange, the connection opened again first when an earlier failure closed it; the
// caller holds the connection's lock.
std::expected<qvproto::GuestMessage, qvproto::GuestError> exchange_locked(
    GuestConnection& connection, const qvwin::GUID& runtime_id, const qvproto::GuestMessage& request,
    const ExchangeWatch& watch = {}, qvproto::Bytes* body_room = nullptr);

}  // namespace

namespace {

// The socket, read only once bytes are there: poll wakes on the reply alone, where a thread
// blocked in recv is also woken when the agent takes the request in (room to write again), a
// switch there and back for nothing on nearly every exchange. With a watch, it is asked between
// the pauses of the wait: a reply that does not come within what the watch allows ends the
// exchange. Without one, the reply is waited for once, before the first read, as long as the
// socket's own timeout.
class ReplyStream final : public qvproto::ByteStream {
public:
    ReplyStream(qvwin::HvSocket& socket, const ExchangeWatch& watch) : socket_(socket), watch_(watch) {}

    std::expected<std::size_t, qvproto::IoError> read_some(std::span<std::byte> buffer) override {
        if (watch_) {
            while (!qvwin::hvsock_readable_within(socket_, static_cast<std::uint32_t>(kExchangeWatchPause.count()))) {
                if (auto why = watch_())
                    return std::unexpected(qvproto::IoError{qvproto::IoErrorKind::TimedOut, 0, std::move(*why)});
            }
        } else if (waiting_ && !qvwin::hvsock_readable_within(socket_, kGuestSocketTimeoutMs)) {
            return std::unexpected(qvproto::IoError{qvproto::IoErrorKind::TimedOut, 0, "no reply from the guest"});
        }
        waiting_ = false;
        return socket_.read_some(buffer);
    }
    std::expected<std::size_t, qvproto::IoError> write_some(std::span<const std::byte> buffer) override {
        return socket_.write_some(buffer);
    }

private:
    qvwin::HvSocket& socket_;
    const ExchangeWatch& watch_;
    bool waiting_ = true;
};

}  // namespace

std::expected<qvproto::GuestMessage, qvproto::GuestError> GuestConnection::exchange(
    const qvproto::GuestMessage& request, const ExchangeWatch& watch, qvproto::Bytes* body_room) {
    if (!socket_.valid())
        return std::unexpected(qvproto::GuestError::connection("the connection is closed"));
    ReplyStream stream(socket_, watch);
    qvproto::Bytes fresh;
    auto reply = qvproto::guest_exchange(stream, request, body_room != nullptr ? *body_room : fresh);
    if (!reply && reply.error().kind == qvproto::GuestError::Kind::Connection) socket_.close();
    return reply;
}

std::expected<qvproto::GuestMessage, qvproto::GuestError> exchange_reopening(
    std::mutex& lock, GuestConnection& connection, const qvwin::GUID& runtime_id,
    const qvproto::GuestMessage& request) {
    std::lock_guard guard(lock);
    return exchange_locked(connection, runtime_id, request);
}

namespace {

std::expected<qvproto::GuestMessage, qvproto::GuestError> exchange_locked(
    GuestConnection& connection, const qvwin::GUID& runtime_id, const qvproto::GuestMessage& request,
    const ExchangeWatch& watch, qvproto::Bytes* body_room) {
    if (!connection.is_open()) {
        // A watch that ends the request ends the tries to connect too.
        std::optional<std::string> cut;
        const std::function<bool()> keep_trying = [&] {
            if (watch) cut = watch();
            return !cut;
        };
        auto reopened = connect_guest(runtime_id, kReopenDeadline, keep_trying);
        if (!reopened)
            return std::unexpected(qvproto::GuestError::connection(
                cut ? *cut
                    : "the rescue VM does not answer: cannot connect to its guest agent: " + reopened.error().to_string()));
        connection = std::move(*reopened);
    }
    return connection.exchange(request, watch, body_room);
}

}  // namespace

void SharedGuestConnection::shutdown() {
    std::lock_guard guard(spares_lock);
    shut = true;
    connection.socket().shutdown();
    for (const auto& spare : spares) spare->connection.socket().shutdown();
}

namespace {

// The exchange on an idle spare, or on a new one while fewer than allowed are open; a spare
// that failed is dropped. Nothing when no spare can be had: the caller waits its turn then.
std::optional<std::expected<qvproto::GuestMessage, qvproto::GuestError>> spare_exchange(
    SharedGuestConnection& shared, const qvproto::GuestMessage& request, const ExchangeWatch& watch,
    qvproto::Bytes* body_room) {
    std::shared_ptr<SharedGuestConnection::Spare> spare;
    {
        std::lock_guard guard(shared.spares_lock);
        if (shared.shut) return std::unexpected(qvproto::GuestError::connection("the connection is closed"));
        for (const auto& candidate : shared.spares) {
            if (!candidate->busy) {
                spare = candidate;
                break;
            }
        }
        if (!spare && shared.spares.size() >= shared.max_spares) return std::nullopt;
        if (spare) spare->busy = true;
    }
    if (!spare) {
        // A guest that takes no further connection now still answers on the first one.
        auto opened = connect_guest(shared.runtime_id, std::chrono::seconds(0));
        if (!opened) return std::nullopt;
        spare = std::make_shared<SharedGuestConnection::Spare>(std::move(*opened), true);
        std::lock_guard guard(shared.spares_lock);
        if (shared.shut) return std::unexpected(qvproto::GuestError::connection("the connection is closed"));
        if (shared.spares.size() >= shared.max_spares) return std::nullopt;
        shared.spares.push_back(spare);
    }
    auto reply = spare->connection.exchange(request, watch, body_room);
    std::lock_guard guard(shared.spares_lock);
    spare->busy = false;
    if (!spare->connection.is_open()) std::erase(shared.spares, spare);
    return reply;
}

bool is_shut(SharedGuestConnection& shared) {
    std::lock_guard guard(shared.spares_lock);
    return shared.shut;
}

}  // namespace

std::expected<qvproto::GuestMessage, qvproto::GuestError> shared_guest_exchange(
    SharedGuestConnection& shared, const qvproto::GuestMessage& request, const ExchangeWatch& watch,
    qvproto::Bytes* body_room) {
    if (shared.max_spares > 0) {
        std::unique_lock held(shared.lock, std::try_to_lock);
        if (held.owns_lock()) return exchange_locked(shared.connection, shared.runtime_id, request, watch, body_room);
        if (auto reply = spare_exchange(shared, request, watch, body_room)) return std::move(*reply);
    }
    std::unique_lock held(shared.lock, std::defer_lock);
    if (!watch) {
        held.lock();
    } else {
        // The turn on the connection is waited for in pauses too, each followed by the watch.
        while (!held.try_lock_for(kExchangeWatchPause)) {
            if (auto why = watch()) return std::unexpected(qvproto::GuestError::connection(std::move(*why)));
        }
    }
    // Once shut, it is not opened again for a request that waited its turn.
    if (is_shut(shared)) return std::unexpected(qvproto::GuestError::connection("the connection is closed"));
    return exchange_locked(shared.connection, shared.runtime_id, request, watch, body_room);
}

std::expected<GuestConnection, qvproto::IoError> connect_guest(
    const qvwin::GUID& runtime_id, std::chrono::seconds deadline,
    const std::function<bool()>& keep_trying) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + deadline;
    const qvwin::GUID service = qvwin::vsock_service_id(kGuestAgentVsockPort);
    for (;;) {
        auto socket = qvwin::hvsock_connect(runtime_id, service, kGuestConnectAttemptMs);
        if (socket) {
            qvwin::set_socket_timeouts(*socket, kGuestSocketTimeoutMs);
            return GuestConnection(std::move(*socket));
        }
        if (Clock::now() > until || (keep_trying && !keep_trying()))
            return std::unexpected(std::move(socket.error()));
        std::this_thread::sleep_for(kGuestConnectRetryPause);
    }
}

}  // namespace engine
