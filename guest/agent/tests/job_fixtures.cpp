/*
 * Brings up an agent with a connected client and wraps the job calls made through it. The
 * constructor asks for the share to be mounted, if there is one, before a test can make its first
 * call. The status helpers all go through status_reply, and wait polls on top of them.
 */
#include "job_fixtures.hpp"

#include <chrono>
#include <thread>

namespace vellumd::testing {

JobAgent::JobAgent(const JobAgentOptions& options) {
    share_ = make_temp_dir("share");
    AgentOptions o;
    if (options.with_share) o.binds = {{share_, kShare}};
    o.devices = options.devices;
    o.fake_bin = options.fake_bin;
    o.env = options.env;
    agent_ = std::make_unique<AgentProcess>(o);
    client_ = std::make_unique<GuestClient>(agent_->connect());
    if (options.with_share) client_->call(kMountHostShare);
}

JobAgent::~JobAgent() {
    // The client goes before the agent it talks to, and the shared folder is removed only after
    // both.
    client_.reset();
    agent_.reset();
    run_shell("rm -rf '" + share_ + "'");
}

Reply JobAgent::start(const Pairs& pairs) { return client_->call(kStartJob, pairs); }

Status JobAgent::status(const std::string& session, const Pairs& more) {
    return status_reply(session, more).form();
}

Reply JobAgent::status_reply(const std::string& session, const Pairs& more) {
    Pairs pairs;
    if (!session.empty()) pairs.emplace_back("session", session);
    pairs.insert(pairs.end(), more.begin(), more.end());
    return client_->call(kJobStatus, pairs);
}

Status JobAgent::wait(const std::string& session, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        Status s = status(session);
        // A reply without a state also ends the wait, as the lookup then yields an empty string.
        // After the deadline the last status is returned still saying "running", so callers have
        // to check the state.
        if (s["state"] != "running" || std::chrono::steady_clock::now() > deadline) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vellumd::testing
