/*
 * Accepts connections from the host and answers their requests one after another, with a thread
 * for each connection. The listener uses a Unix socket, a relay or vsock, and accept_loop picks
 * the matching peer check from the same settings. For each request serve_connection clears the
 * reply state, takes request_lock if the operation needs it, resolves the session, dispatches, and
 * sends the reply after the lock is released. The request's contents are wiped before the next one
 * is read.
 */
#include "guest/agent/server/server.hpp"

#include <linux/vm_sockets.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/detached_threads.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/reply_reason.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/files/device_reads.hpp"
#include "guest/agent/files/listing_pages.hpp"
#include "guest/agent/server/dispatch.hpp"
#include "guest/agent/server/shutdown.hpp"
#include "guest/common/host_relay.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace reply_head = qvproto::reply_head;

namespace {

constexpr unsigned kListenAttempts = 120;
// 2 is the fixed vsock context id of the host.
constexpr unsigned kHostCid = 2;

// An empty variable counts as unset, so callers can use the pointer itself as the test for the
// hosted transport.
const char* vsock_dir() {
    const char* dir = std::getenv("KESTRELVANE_VSOCK_DIR");
    return dir != nullptr && *dir != 0 ? dir : nullptr;
}

// Binds and listens; on failure logs the step, closes the socket and returns -1.
int bind_and_listen(int fd, const sockaddr* addr, socklen_t length, unsigned attempt) {
    if (::bind(fd, addr, length) != 0) {
        log_line("bind(AF_VSOCK) attempt %u/%u failed: %s\n", attempt, kListenAttempts, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (::listen(fd, 8) != 0) {
        log_line("listen(AF_VSOCK) attempt %u/%u failed: %s\n", attempt, kListenAttempts, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

int open_socket(int family, unsigned attempt) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_line("socket(AF_VSOCK) attempt %u/%u failed: %s\n", attempt, kListenAttempts, std::strerror(errno));
    }
    return fd;
}

// Hosted transport: a Unix socket at <dir>/<port>.
int listen_unix(const char* dir, unsigned attempt) {
    int fd = open_socket(AF_UNIX, attempt);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%u", dir, listen_port);
    // snprintf returns the length it wanted, so a path that was cut shows up here. Going on would
    // remove and bind a different, shortened path.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof addr.sun_path) {
        log_line("bind(AF_VSOCK) attempt %u/%u failed: %s\n", attempt, kListenAttempts, std::strerror(ENAMETOOLONG));
        ::close(fd);
        return -1;
    }
    ::unlink(addr.sun_path);
    // The unlink before this clears a socket file left by an earlier run, which would make bind
    // fail with EADDRINUSE.
    return bind_and_listen(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, attempt);
}

int listen_vsock(unsigned attempt) {
    int fd = open_socket(AF_VSOCK, attempt);
    if (fd < 0) return -1;
    sockaddr_vm addr{};
    addr.svm_family = AF_VSOCK;
    addr.svm_port = listen_port;
    addr.svm_cid = VMADDR_CID_ANY;
    return bind_and_listen(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, attempt);
}

// A VM without vsock: the launcher's relay listens on the host's side for us.
int listen_relay(const char* relay, unsigned attempt) {
    int fd = guest::relay_listen(relay, listen_port);
    if (fd < 0) {
        log_line("listen through the relay %s attempt %u/%u failed: %s\n", relay, attempt, kListenAttempts,
                 std::strerror(errno));
    }
    return fd;
}

// The peer the hosted VM allows stands in for the host's context id.
bool unix_peer_allowed(int fd, unsigned& uid_out) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len < sizeof cred) {
        // The largest unsigned value stands for a uid that could not be read, so the caller's log
        // line has something to print.
        uid_out = ~0U;
        return false;
    }
    uid_out = cred.uid;
    const char* allowed = std::getenv("KESTRELVANE_VSOCK_PEER_UID");
    if (allowed != nullptr && *allowed != 0) {
        char* end = nullptr;
        unsigned long value = std::strtoul(allowed, &end, 10);
        // The whole text must be a number: "501" admits uid 501, while "501x" matches nobody. Root
        // is admitted below whatever the variable says.
        if (*end == 0 && value == cred.uid) return true;
    }
    return cred.uid == 0;
}

// Owns the descriptor: serve_connection leaves it open, and the connection gives back its place in
// open_connections after the close.
void connection_thread(int fd) {
    serve_connection(fd);
    ::close(fd);
    open_connections.fetch_sub(1);
}

// The context comes from calloc, so it has to go back through free and not delete.
struct ContextDeleter {
    void operator()(RequestContext* context) const {
        // What was read ahead of a request is wiped as its body is.
        explicit_bzero(context->ahead, sizeof context->ahead);
        std::free(context);
    }
};

void wipe_request(RequestContext& request) {
    // Clears one byte beyond the body as well, so body needs room for body_length + 1 bytes.
    explicit_bzero(request.body, request.body_length + 1);
    // The range test keeps a count outside the array's size from making the wipe run past pairs.
    if (request.form.count >= 1 && request.form.count <= kFormPairs) {
        explicit_bzero(request.form.pairs, sizeof(FormPair) * static_cast<std::size_t>(request.form.count));
    }
    request.form.count = 0;
}

}  // namespace

// The transport is chosen once: the hosted directory first, then a relay, then vsock. Up to 120
// attempts with 119 pauses of 250 ms allow nearly 30 s for the transport to appear, and a stop
// signal ends the wait early.
int setup_listener() {
    const char* dir = vsock_dir();
    const char* relay = dir == nullptr ? guest::host_relay() : nullptr;
    for (unsigned attempt = 1; attempt <= kListenAttempts && agent_running.load() != 0; ++attempt) {
        // A failed attempt has closed its own socket, so the next one starts afresh.
        int fd = dir != nullptr ? listen_unix(dir, attempt) : relay != nullptr ? listen_relay(relay, attempt)
                                                                                 : listen_vsock(attempt);
        if (fd >= 0) {
            if (attempt > 1) log_line("vellumd bound vsock port %u after %u attempts\n", listen_port, attempt);
            log_line("vellumd listening on vsock port %u\n", listen_port);
            return fd;
        }
        if (attempt < kListenAttempts) ::usleep(250000);
    }
    log_line("vellumd failed to acquire vsock port %u after %u attempts\n", listen_port, kListenAttempts);
    return -1;
}

int accept_loop(int listener) {
    bool unix_transport = vsock_dir() != nullptr;
    const char* relay = unix_transport ? nullptr : guest::host_relay();
    while (agent_running.load() != 0) {
        sockaddr_storage addr{};
        // 16 bytes is the size of sockaddr_vm; a Unix peer address may be longer and gets the full
        // storage.
        socklen_t len = 16;
        if (unix_transport) len = sizeof addr;
        int fd = relay != nullptr ? guest::relay_accept(relay, listener)
                                  : ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // A stop signal interrupts the wait; going round again tests agent_running. Other
            // errors end the loop and with it the agent.
            if (errno == EINTR) continue;
            log_line("accept(AF_VSOCK): %s\n", std::strerror(errno));
            break;
        }
        if (relay != nullptr) {
            // Only the launcher hands connections over the relay: they come from the host.
        } else if (unix_transport) {
            unsigned uid = 0;
            if (!unix_peer_allowed(fd, uid)) {
                log_line("refused a vsock connection from uid %u\n", uid);
                ::close(fd);
                continue;
            }
        } else {
            const auto* vm = reinterpret_cast<const sockaddr_vm*>(&addr);
            // The length is checked first, because a shorter address would leave svm_cid unfilled.
            // A connection from another guest or from this one has a different cid and is refused.
            if (len < 16 || vm->svm_cid != kHostCid) {
                log_line("refused a vsock connection from cid %u\n", len >= 16 ? vm->svm_cid : 0U);
                ::close(fd);
                continue;
            }
        }
        // fetch_add returns the count before this connection, so a result equal to kMaxConnections
        // means this one is too many and its place is given back. Adding first and testing
        // afterwards leaves no gap between the two.
        if (open_connections.fetch_add(1) >= kMaxConnections) {
            open_connections.fetch_sub(1);
            log_line("refused a vsock connection: %d connections open\n", kMaxConnections);
            ::close(fd);
            continue;
        }
        // If no thread can be started, the connection is served right here, and no further one is
        // accepted until it ends.
        if (!start_detached([fd] { connection_thread(fd); })) connection_thread(fd);
    }
    ::close(listener);
    return 0;
}

void serve_connection(int fd) {
    std::unique_ptr<RequestContext, ContextDeleter> context(
        static_cast<RequestContext*>(std::calloc(1, sizeof(RequestContext))));
    if (!context) {
        log_line("malloc(request): %s\n", std::strerror(errno));
        return;
    }
    RequestContext& request = *context;
    // Room for a whole 1 MiB piece and its header, so a reply goes out without waiting on the peer.
    int send_buffer = 4 << 20;
    // SO_SNDBUFFORCE may exceed the system's limit but needs a privilege; without it the plain
    // option sets as much as the limit allows.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof send_buffer) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    // calloc left the offsets at 0, which is a real position; -1 marks a cursor that points
    // nowhere yet.
    for (auto& cursor : request.cursors) cursor.next_offset = -1;
    request.socket = fd;
    request.body_pipe = BodyPipe{};
    while (agent_running.load() != 0) {
        int got = read_request(fd, request);
        // 0 means the peer closed the connection, which is a normal end and is not logged.
        if (got == 0) break;
        if (got < 0) {
            log_line("read_request: %s\n", std::strerror(errno));
            break;
        }
        // These outlive a single request, so without the reset an error could carry the text,
        // reason or session of the previous one.
        reply_text[0] = 0;
        reply_reason = {};
        current_session = nullptr;
        brief_reply = (request.flags & qvproto::kGuestFlagBrief) != 0;
        bool lock_free = operation_is_lock_free(request.opcode);
        // Stays empty for a lock-free operation, which makes owns_lock false further down.
        std::unique_lock<std::timed_mutex> held;
        if (!lock_free) held = std::unique_lock<std::timed_mutex>(request_lock);

        GuestReply reply;
        int status = 0;
        const char* session_id = form_value(request, "session");
        // The session is looked up with request_lock held. Lock-free operations skip this, so a
        // session named in their form has no effect here.
        if (!lock_free && session_id != nullptr && *session_id != 0) {
            status = resolve_session(session_id);
            // While a volume is being checked the session answers nothing but status requests;
            // others get EBUSY without reaching their handler.
            if (status == 0 && current_session->checking != 0 &&
                request.opcode != static_cast<std::uint16_t>(qvproto::GuestOp::status)) {
                set_reply_text("session %s busy (checking the volume)", session_id);
                status = EBUSY;
            }
        }
        if (status == 0) status = dispatch_operation(request, reply);
        // Released before settle and before the reply is written, so slow work or a slow peer does
        // not block the other locked requests.
        if (held.owns_lock()) held.unlock();
        // settle can still turn a success into a failure, in which case the error branch below
        // builds the reply.
        if (status == 0 && reply.settle != nullptr) status = reply.settle(request, reply);

        bool sent;
        if (status != 0) {
            ReplyBuffer buffer;
            bool first = true;
            // A handler that failed without setting a text still yields a message, taken from its
            // status as an errno value.
            const char* message = reply_text[0] != 0 ? reply_text : std::strerror(status);
            sent = append_pair(buffer, first, reply_head::message, message);
            if (sent && !reply_reason.empty()) {
                const std::string reason(reply_reason);
                sent = append_pair(buffer, first, qvproto::reason::kField.data(), reason.c_str());
            }
            if (!sent) {
                log_line("send_error_message: %s\n", std::strerror(ENOMEM));
            } else {
                sent = write_frame(fd, request.request_id, request.opcode, static_cast<std::uint32_t>(status),
                                   qvproto::kGuestFlagForm, buffer.data, buffer.length);
                if (!sent) log_line("send_error_message: %s\n", std::strerror(errno));
            }
        } else if (reply.sent_by_worker) {
            sent = reply.send_error == 0;
            if (!sent) log_line("send_response: %s\n", std::strerror(reply.send_error));
        } else {
            sent = write_frame(fd, request.request_id, request.opcode, reply.status, reply.flags, reply.body,
                               reply.length);
            if (!sent) log_line("send_response: %s\n", std::strerror(errno));
        }
        std::uint16_t opcode = request.opcode;
        // Wiped before a possible power-off and before the wait for the next request, so passwords
        // or file data do not linger in memory.
        wipe_request(request);
        // Comes after the reply is written, so the peer can get its answer before the machine goes
        // down.
        if (opcode == static_cast<std::uint16_t>(qvproto::GuestOp::shutdown)) power_off_after_shutdown();
        if (!sent) break;
        // Runs once the reply is out, using the time until the peer's next request; after a failed
        // send the loop has already ended.
        make_page_ahead(request);
    }
    // Both clean-ups use the context, which is freed when the function returns, so they have to
    // run before that.
    drop_page_ahead(request);
    close_body_pipe(request.body_pipe);
}

}  // namespace vellumd
