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
    GuestConnection& connection, const qvwin::GUID& runtime_id, const qvproto::GuestMessage& request);

}  // namespace

std::expected<qvproto::GuestMessage, qvproto::GuestError> GuestConnection::exchange(
    const qvproto::GuestMessage& request) {
    if (!socket_.valid())
        return std::unexpected(qvproto::GuestError::connection("the connection is closed"));
    auto reply = qvproto::guest_exchange(socket_, request);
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
    GuestConnection& connection, const qvwin::GUID& runtime_id, const qvproto::GuestMessage& request) {
    if (!connection.is_open()) {
        auto reopened = connect_guest(runtime_id, kReopenDeadline);
        if (!reopened)
            return std::unexpected(qvproto::GuestError::connection(reopened.error().to_string()));
        connection = std::move(*reopened);
    }
    return connection.exchange(request);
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
    SharedGuestConnection& shared, const qvproto::GuestMessage& request) {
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
    auto reply = spare->connection.exchange(request);
    std::lock_guard guard(shared.spares_lock);
    spare->busy = false;
    if (!spare->connection.is_open()) std::erase(shared.spares, spare);
    return reply;
}

}  // namespace

std::expected<qvproto::GuestMessage, qvproto::GuestError> shared_guest_exchange(
    SharedGuestConnection& shared, const qvproto::GuestMessage& request) {
    if (shared.max_spares > 0) {
        std::unique_lock held(shared.lock, std::try_to_lock);
        if (held.owns_lock()) return exchange_locked(shared.connection, shared.runtime_id, request);
        if (auto reply = spare_exchange(shared, request)) return std::move(*reply);
    }
    return exchange_reopening(shared.lock, shared.connection, shared.runtime_id, request);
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
