/*
 * Runs the engine from opening its pipe to shutdown. A detached listener thread accepts clients,
 * counts each against its account's share and hands it to a detached thread of its own, while the
 * calling thread alternates between waiting and maintenance. The two loops share the stop flag:
 * the calling thread leaves on it directly, but the listener sits in a blocking accept and sees it
 * only after a connection arrives. For that reason the shutdown ends with a connection to the
 * engine's own pipe.
 */
#include "engine/core/pipe_server.hpp"

#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/core/client_limits.hpp"
#include "engine/core/dispatcher.hpp"
#include "engine/core/engine_names.hpp"
#include "engine/core/maintenance.hpp"
#include "engine/core/user_shares.hpp"
#include "engine/core/shutdown.hpp"
#include "engine/core/stop_flag.hpp"
#include "qvproto/engine_messages.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvproto/try.hpp"
#include "qvwin/streams/pipes.hpp"
#include "qvwin/service/service_manager.hpp"
#include "qvwin/service/service_shell.hpp"

namespace engine {
namespace {

constexpr std::chrono::milliseconds kMaintenanceWait{2000};
// Keeps a failure that persists from turning the accept loop into a busy loop that floods the log.
constexpr std::chrono::milliseconds kAcceptRetryPause{200};
constexpr std::uint32_t kStopPendingHintMs = 60'000;
constexpr std::uint32_t kWakeConnectMs = 200;

// Connections held at once, by account, so idle clients cannot take every thread and
// descriptor and lock the others out.
struct ClientCounts {
    // Held through a shared pointer because each client's hold refers to it from a detached
    // thread.
    std::shared_ptr<UserShares> shares = std::make_shared<UserShares>(kConnectionRules);
    std::mutex lock;
    std::chrono::steady_clock::time_point last_refusal_logged{};
};

// Two wordings of one refusal: the log names the user, the account and the totals, while the
// client is told only what it can act on.
struct Refusal {
    std::string log;    // for the engine's log
    std::string words;  // for the client
};

// A connection's place in the counts, or why there is none.
std::expected<ShareHold, Refusal> take_slot(const std::shared_ptr<ClientCounts>& counts, uid_t user, uid_t account) {
    // The share is charged to the account, which can differ from the connecting user; the log
    // names the account only when it does.
    ShareHold slot(counts->shares, account);
    if (slot.grow(1)) return slot;
    const std::uint64_t held = counts->shares->held_by(account);
    const std::string owner = account == user ? "" : fmt::format(" of account {}", account);
    return std::unexpected(Refusal{
        fmt::format("user {}{} holds {} connections ({} open in all)", user, owner, held, counts->shares->held()),
        held >= kConnectionRules.per_user
            ? fmt::format("This user has {} connections to the engine open, as many as one user may: close some "
                          "and try again",
                          held)
            : fmt::format("At most {} connections to the engine are served at once, and other users hold them now: "
                          "try again later",
                          kConnectionRules.total)});
}

// Handed by value to the listener thread, which owns it from then on. Only the stop flag is a
// plain pointer, so the flag has to outlive that thread.
struct ListenerState {
    qvwin::PipeListener attributes;
    qvwin::PipeInstance first;
    std::shared_ptr<EngineState> engine;
    std::atomic<bool>* stop;
    std::shared_ptr<ClientCounts> counts = std::make_shared<ClientCounts>();
};

// The hold is a parameter so that it lives exactly as long as the conversation: the place in the
// counts is kept until the dispatcher returns, even though nothing here reads it.
void client_thread(std::shared_ptr<EngineState> engine, qvwin::PipeConnection connection, ShareHold slot) {
    dispatch_client(engine, std::move(connection));
    (void)slot;
}

// A refused client is told why in a reply frame (it fits the empty send buffer of a new
// connection, so the write never waits) and closed at once; a flood of them is logged once a
// second.
void refuse_over_limit(ListenerState& state, qvwin::PipeConnection& connection, const Refusal& why) {
    (void)qvproto::write_pipe_frame(connection, qvproto::kFrameReply,
                                    qvproto::encode_reply(qvproto::error_reply(qvproto::StatusCode::LimitReached,
                                                                               why.words)));
    connection.flush_on_close = false;
    qvwin::pipe_close(connection);
    const auto now = std::chrono::steady_clock::now();
    {
        // The lock covers only the timestamp; the log line is written after it is released.
        // Refusals less than a second after the last logged one return without a line.
        std::lock_guard g(state.counts->lock);
        if (now - state.counts->last_refusal_logged < std::chrono::seconds(1)) return;
        state.counts->last_refusal_logged = now;
    }
    log_line(*state.engine, fmt::format("Refused a client: {}", why.log));
}

void pipe_listener(ListenerState state) {
    // Tells whether the instance below can be accepted on. It turns false when an accept or the
    // creation of the next instance failed, and the loop then creates a new one before it accepts
    // again.
    bool ready = true;
    qvwin::PipeInstance instance = std::move(state.first);
    for (;;) {
        if (!ready) {
            auto created = qvwin::create_pipe_instance(state.attributes);
            if (!created) {
                log_line(*state.engine, fmt::format("Accepting a client failed: {}", created.error().to_string()));
                std::this_thread::sleep_for(kAcceptRetryPause);
                continue;
            }
            instance = std::move(*created);
            ready = true;
        }
        auto accepted = qvwin::accept_pipe_client(std::move(instance));
        instance = {};
        if (!accepted) {
            log_line(*state.engine, fmt::format("Accepting a client failed: {}", accepted.error().to_string()));
            std::this_thread::sleep_for(kAcceptRetryPause);
            ready = false;
            continue;
        }
        // Checked after the accept because that is where the thread blocks. Once stop is set, the
        // next connection ends the loop, be it the wake-up or a real client, and is closed without
        // being served.
        if (state.stop->load()) {
            qvwin::pipe_close(*accepted);
            return;
        }
        // The next instance is created before this client is counted and dispatched, to keep short
        // the time in which the pipe has no instance to connect to.
        auto next = qvwin::create_pipe_instance(state.attributes);
        ready = next.has_value();
        if (next) instance = std::move(*next);
        // A connection without peer credentials counts as uid -1, so such clients share whatever
        // account that maps to.
        const uid_t user = accepted->peer() ? accepted->peer()->uid : static_cast<uid_t>(-1);
        auto slot = take_slot(state.counts, user, state.engine->accounts->account_of(user));
        if (!slot) {
            refuse_over_limit(state, *accepted, slot.error());
            continue;
        }
        std::thread(client_thread, state.engine, std::move(*accepted), std::move(*slot)).detach();
    }
}

}  // namespace

std::expected<void, qvproto::IoError> serve_pipe(std::shared_ptr<EngineState> engine, std::atomic<bool>& stop) {
    register_stop_flag(stop);
    auto name = pipe_name(role_of(engine->rescue));
    auto attributes = qvwin::security_attributes(name, kEnginePipeSddl);
    KV_TRY(attributes);
    // Created before the service reports that it is running, so whoever waits for that status
    // finds a pipe to connect to, and a failure is returned to the caller before any thread has
    // started.
    auto first = qvwin::create_pipe_instance(*attributes);
    KV_TRY(first);
    log_line(*engine, fmt::format("Listening on {}", name));
    qvwin::report_service_status(qvwin::kServiceRunning, 0, 0);

    std::thread(pipe_listener, ListenerState{std::move(*attributes), std::move(*first), engine, &stop}).detach();

    while (!stop.load()) {
        wait_for_maintenance(*engine, kMaintenanceWait);
        // The flag may have been set during the wait; a maintenance round then would only delay
        // the shutdown.
        if (stop.load()) break;
        engine_maintenance(*engine);
    }
    qvwin::report_service_status(qvwin::kServiceStopPending, kStopPendingHintMs, 0);
    engine_shutdown(*engine);
    // Has to come after the flag is set: the listener's accept returns with this connection, reads
    // the flag and ends.
    if (auto wake = qvwin::connect_pipe(name, kWakeConnectMs)) qvwin::pipe_close(*wake);
    return {};
}

}  // namespace engine
