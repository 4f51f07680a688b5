/*
 * Passes frames between a letter and the agent, calling a hook before each request goes on and
 * again before its reply does. connector() gives the letter one end of a socket pair and starts a
 * thread running serve() on the other end and a fresh agent connection. The threads share stop_,
 * and lock_ guards the hook and the thread list.
 */
#include "guest_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "qvproto/guest_client.hpp"
#include "qvwin/streams/hvsock.hpp"

namespace letters::testing {
namespace {

// False when the peer closed, the relay stops, or the socket broke.
bool read_exact(int fd, std::uint8_t* out, std::size_t size, const std::atomic<bool>& stop) {
    std::size_t done = 0;
    while (done < size) {
        pollfd p{fd, POLLIN, 0};
        // Waits 200 ms at most, so a quiet socket cannot keep the thread from seeing stop.
        int ready = ::poll(&p, 1, 200);
        if (stop.load()) return false;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) continue;
        ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL turns a closed peer into a false return, where SIGPIPE would end the test process.
// The loop covers partial sends.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One whole frame: header and body.
bool read_frame(int fd, std::vector<std::uint8_t>& frame, qvproto::GuestFrameHeader& header,
                const std::atomic<bool>& stop) {
    frame.assign(qvproto::kGuestHeaderSize, 0);
    if (!read_exact(fd, frame.data(), frame.size(), stop)) return false;
    header = qvproto::decode_guest_header(frame.data());
    // Checked before the resize, so a bad header cannot ask for a huge buffer.
    if (!qvproto::guest_header_valid(header) || header.body_length > qvproto::kGuestMaxResponseBody) return false;
    frame.resize(qvproto::kGuestHeaderSize + header.body_length);
    return read_exact(fd, frame.data() + qvproto::kGuestHeaderSize, header.body_length, stop);
}

// A request that is not a pure form carries its pairs in a header at the start of the body; one
// that does not parse gives an empty map.
qvproto::TextMap request_form(const std::vector<std::uint8_t>& frame, const qvproto::GuestFrameHeader& header) {
    std::span<const std::uint8_t> body(frame.data() + qvproto::kGuestHeaderSize, header.body_length);
    if ((header.flags & qvproto::kGuestFlagForm) != 0) {
        return qvproto::decode_form(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    }
    return qvproto::parse_form_header(body).value_or(qvproto::TextMap{});
}

}  // namespace

GuestRelay::~GuestRelay() {
    stop_ = true;
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
}

void GuestRelay::set_hook(Hook hook) {
    std::lock_guard guard(lock_);
    hook_ = std::move(hook);
}

void GuestRelay::call_hook(const RelayedExchange& exchange) {
    // The hook runs on a copy without lock_, so it may block or call set_hook itself.
    Hook hook;
    {
        std::lock_guard guard(lock_);
        hook = hook_;
    }
    if (hook) hook(exchange);
}

// The connector keeps a bare pointer to the relay, which must outlive its use.
GuestConnector GuestRelay::connector() {
    return std::make_shared<const std::function<std::expected<engine::GuestConnection, std::string>()>>(
        [this]() -> std::expected<engine::GuestConnection, std::string> {
            int agent_side = agent_.try_connect();
            if (agent_side < 0) return std::unexpected(std::string("the guest agent does not answer"));
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                ::close(agent_side);
                return std::unexpected(std::string("no socket pair"));
            }
            std::lock_guard guard(lock_);
            // The thread owns these two descriptors, and serve closes both; pair[0] belongs to the
            // returned connection.
            threads_.emplace_back([this, relay_side = pair[1], agent_side] { serve(relay_side, agent_side); });
            return engine::GuestConnection(qvwin::HvSocket(pair[0]));
        });
}

void GuestRelay::serve(int letter_side, int agent_side) {
    std::vector<std::uint8_t> frame;
    qvproto::GuestFrameHeader header;
    while (read_frame(letter_side, frame, header, stop_)) {
        // The form is taken now, since the agent's reply overwrites frame and header below.
        RelayedExchange exchange{static_cast<qvproto::GuestOp>(header.command), request_form(frame, header), {}};
        call_hook(exchange);
        if (!write_all(agent_side, frame) || !read_frame(agent_side, frame, header, stop_)) break;
        exchange.status = header.status_code;
        call_hook(exchange);
        if (!write_all(letter_side, frame)) break;
    }
    ::close(letter_side);
    ::close(agent_side);
}

}  // namespace letters::testing
