// Shared pieces of the job tests: a real agent with a host share, and startJob and jobStatus calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_harness.hpp"
#include "qvproto/guest_frame.hpp"

namespace vellumd::testing {

constexpr auto kStartJob = static_cast<std::uint16_t>(qvproto::GuestOp::startJob);
constexpr auto kJobStatus = static_cast<std::uint16_t>(qvproto::GuestOp::jobStatus);
constexpr auto kMountHostShare = static_cast<std::uint16_t>(qvproto::GuestOp::mountHostShare);
constexpr const char* kShare = "/run/kestrelvane/host-share";
constexpr long long kMiB = 1 << 20;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Status = std::map<std::string, std::string>;

struct JobAgentOptions {
    std::vector<std::string> devices = {};
    std::string fake_bin = {};
    std::vector<std::string> env = {};
    bool with_share = true;
};

// The agent under test; with a share, a temporary folder is bound at kShare and mounted there.
class JobAgent {
public:
    explicit JobAgent(const JobAgentOptions& options);
    JobAgent(const JobAgent&) = delete;
    JobAgent& operator=(const JobAgent&) = delete;
    ~JobAgent();

    const std::string& share() const { return share_; }
    AgentProcess& agent() { return *agent_; }
    GuestClient& client() { return *client_; }

    // startJob with the pairs, in the session-less slot unless they name a session.
    Reply start(const Pairs& pairs);
    Status status(const std::string& session = "", const Pairs& more = {});
    Reply status_reply(const std::string& session = "", const Pairs& more = {});
    // Polls jobStatus until the job no longer runs, at most timeout_ms.
    Status wait(const std::string& session = "", int timeout_ms = 120000);

private:
    std::string share_;
    std::unique_ptr<AgentProcess> agent_;
    std::unique_ptr<GuestClient> client_;
};

}  // namespace vellumd::testing
