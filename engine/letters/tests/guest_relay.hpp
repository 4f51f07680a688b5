// Stands between a letter and the real guest agent, frame by frame, so a test can act at an exact
// point of an exchange: before a request reaches the agent, or after the agent answered and before
// the letter sees the answer. What the test does there is what another writer of the guest's volume
// could have done at that moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent_harness.hpp"
#include "engine/letters/letter_context.hpp"
#include "qvproto/guest_frame.hpp"
#include "qvproto/text_map.hpp"

namespace letters::testing {

struct RelayedExchange {
    qvproto::GuestOp op;
    qvproto::TextMap form;               // the request's pairs (a writeFile's header)
    std::optional<std::uint32_t> status;  // the agent's status; none before it answered
};

class GuestRelay {
  public:
    using Hook = std::function<void(const RelayedExchange&)>;
    explicit GuestRelay(vellumd::testing::AgentProcess& agent) : agent_(agent) {}
    GuestRelay(const GuestRelay&) = delete;
    GuestRelay& operator=(const GuestRelay&) = delete;
    ~GuestRelay();
    // Called twice per exchange, on the relay's thread, while the exchange waits for it.
    void set_hook(Hook hook);
    GuestConnector connector();

  private:
    void serve(int letter_side, int agent_side);
    void call_hook(const RelayedExchange& exchange);

    vellumd::testing::AgentProcess& agent_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    Hook hook_;
    std::vector<std::thread> threads_;
};

}  // namespace letters::testing
