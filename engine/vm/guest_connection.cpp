#include "engine/vm/guest_connection.hpp"

#include <thread>

#include "engine/vm/vm_document.hpp"

namespace engine {
namespace {

constexpr std::chrono::seconds kReopenDeadline{5};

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
    if (!connection.is_open()) {
        auto reopened = connect_guest(runtime_id, kReopenDeadline);
        if (!reopened)
            return std::unexpected(qvproto::GuestError::connection(reopened.error().to_string()));
        connection = std::move(*reopened);
    }
    return connection.exchange(request);
}

std::expected<qvproto::GuestMessage, qvproto::GuestError> shared_guest_exchange(
    SharedGuestConnection& shared, const qvproto::GuestMessage& request) {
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
