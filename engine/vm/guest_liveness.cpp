/*
 * Pings the guest on a fresh connection and judges by whether the wait ran out, not by the
 * exchange's result.
 */
#include "engine/vm/guest_liveness.hpp"

#include "engine/vm/guest_connection.hpp"

namespace engine {

bool guest_answers_ping(const qvwin::GUID& runtime_id, std::chrono::milliseconds wait) {
    // Zero seconds still allows one attempt.
    auto connection = connect_guest(runtime_id, std::chrono::seconds(0));
    if (!connection) return false;
    const auto until = std::chrono::steady_clock::now() + wait;
    bool timed_out = false;
    // The flag tells a time-out from a closed connection, as both fail the exchange.
    const ExchangeWatch watch = [&]() -> std::optional<std::string> {
        if (std::chrono::steady_clock::now() < until) return std::nullopt;
        timed_out = true;
        return "no reply to a ping";
    };
    (void)connection->exchange(qvproto::new_guest_request(static_cast<std::uint16_t>(qvproto::GuestOp::ping),
                                                          qvproto::Bytes{}),
                               watch);
    return !timed_out;
}

}  // namespace engine
