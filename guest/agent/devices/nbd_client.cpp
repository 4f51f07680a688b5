/*
 * Speaks the client side of the NBD protocol over one connected socket, with several requests
 * under way at once. start() lists a request under a fresh handle and sends it; a single thread in
 * receive_replies() reads the replies, finds each request by its handle and calls its answer.
 * lock_ guards the list, the failed mark and the planned wake-up, while send_lock_ keeps requests
 * from mixing on the wire. Once fail() has run, what was listed is answered with EIO and new
 * requests are refused.
 */
#include "qvproto/byte_order.hpp"
#include "guest/agent/devices/nbd_client.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <new>

namespace vellumd {

namespace {

constexpr std::uint32_t kRequestMagic = 0x25609513;
constexpr std::uint32_t kReplyMagic = 0x67446698;

using qvproto::get_be;
using qvproto::put_be;

// The request and its payload in as few calls as the socket takes them.
bool send_request(int fd, const unsigned char* header, std::size_t header_size, const void* payload,
                  std::size_t payload_size) {
    iovec parts[2] = {{const_cast<unsigned char*>(header), header_size},
                      {const_cast<void*>(payload), payload == nullptr ? 0 : payload_size}};
    iovec* next = parts;
    int count = parts[1].iov_len == 0 ? 1 : 2;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        auto sent = static_cast<std::size_t>(n);
        // Passes over the parts sent whole, then trims the one cut short. With a 28-byte header
        // and 4096 bytes of payload, a call that takes 1000 leaves 3124 bytes, starting 972 into
        // the payload.
        while (count > 0 && sent >= next->iov_len) {
            sent -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<unsigned char*>(next->iov_base) + sent;
            next->iov_len -= sent;
        }
    }
    return true;
}

// stalled means the receive time-out ran out; ended covers a closed connection and other receive
// errors.
enum class Got { all, ended, stalled };

// Sleeps until all of it is there; the socket's receive time-out bounds each wait.
Got receive_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, MSG_WAITALL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Got::stalled;
        if (n <= 0) return Got::ended;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return Got::all;
}

}  // namespace

NbdClient::NbdClient(int socket, int timeout_ms)
    : socket_(socket), timeout_ms_(timeout_ms), wake_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The socket is left open: closing it is up to whoever passed it in.
NbdClient::~NbdClient() {
    if (wake_event_ >= 0) ::close(wake_event_);
}

// An error before sending is returned and `answer` is not called. After 0 the result comes through
// `answer`, perhaps before this returns, on the receiving thread or on one that runs fail(). A
// disconnect has no reply, so its `answer` is not used.
int NbdClient::start(std::uint16_t type, std::uint64_t offset, std::uint32_t length, const void* out, int timeout_ms,
                     Answer answer) {
    std::uint64_t handle = 0;
    bool rouse = false;
    {
        std::lock_guard guard(lock_);
        if (failed_ || wake_event_ < 0) return EIO;
        handle = next_handle_++;
        // Listed before it is sent: the answer may come before send returns.
        if (type != kNbdCmdDisconnect) {
            auto deadline = timeout_ms == kNbdNoDeadline
                                ? Clock::time_point::max()
                                : Clock::now() + std::chrono::milliseconds(timeout_ms);
            // The receiving thread sleeps until planned_wake_. If that is 30 seconds off and this
            // request is due in 5, it must be woken to plan again; a later deadline needs no
            // wake-up.
            rouse = deadline < planned_wake_;
            pending_.push_back({handle, type, length, deadline, std::move(answer)});
        }
    }
    if (rouse) {
        std::uint64_t one = 1;
        (void)!::write(wake_event_, &one, sizeof one);
    }
    unsigned char request[28];
    put_be(request, kRequestMagic, 4);
    put_be(request + 4, 0, 2);
    put_be(request + 6, type, 2);
    put_be(request + 8, handle, 8);
    put_be(request + 16, offset, 8);
    put_be(request + 24, length, 4);
    bool sent;
    {
        // Separate from lock_, so replies can still be matched while a large write waits for room
        // in the socket.
        std::lock_guard guard(send_lock_);
        sent = send_request(socket_, request, sizeof request, out, length);
    }
    if (type == kNbdCmdDisconnect) return sent ? 0 : EIO;
    // Part of a request may be on the way: nothing more can be sent after it. Its answer comes from fail().
    if (!sent) fail();
    return 0;
}

// Blocks until the answer is in, so it needs receive_replies() running on another thread; called
// from that thread it would wait for itself. `in` must have room for `length` bytes.
int NbdClient::transact(std::uint16_t type, std::uint64_t offset, std::uint32_t length, const void* out, void* in,
                        int timeout_ms) {
    std::mutex done_lock;
    std::condition_variable done_signal;
    bool done = false;
    int result = EIO;
    int rc = start(type, offset, length, out, timeout_ms, [&](int error, const unsigned char* data, std::size_t size) {
        if (error == 0 && in != nullptr && data != nullptr) std::memcpy(in, data, size);
        // Signalled with the lock held: otherwise the waiter could return and destroy the
        // condition variable while notify_one still uses it.
        std::lock_guard guard(done_lock);
        result = error;
        done = true;
        done_signal.notify_one();
    });
    if (rc != 0 || type == kNbdCmdDisconnect) return rc;
    std::unique_lock guard(done_lock);
    done_signal.wait(guard, [&] { return done; });
    return result;
}

void NbdClient::fail() {
    std::vector<Pending> failed;
    {
        std::lock_guard guard(lock_);
        failed_ = true;
        // The list is emptied under the lock but answered outside it, so an answer may call
        // start() again without a deadlock. A second fail() finds nothing left to answer.
        failed.swap(pending_);
    }
    for (Pending& p : failed) p.answer(EIO, nullptr, 0);
}

// Gives poll its time-out in milliseconds: -1 after a failure, as no deadline is left, and 0 when
// one has already passed.
int NbdClient::plan_wait() {
    std::lock_guard guard(lock_);
    auto now = Clock::now();
    if (failed_) {
        planned_wake_ = Clock::time_point::max();
        return -1;
    }
    // With nothing asked, a request sent now is due no earlier than the usual time-out.
    planned_wake_ = now + std::chrono::milliseconds(timeout_ms_);
    for (const Pending& p : pending_) planned_wake_ = std::min(planned_wake_, p.deadline);
    if (planned_wake_ <= now) return 0;
    // Rounded up: 0.4 ms left would otherwise become 0, and the loop would spin until the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(planned_wake_ - now).count();
    return static_cast<int>(left);
}

bool NbdClient::overdue() {
    std::lock_guard guard(lock_);
    auto now = Clock::now();
    return std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.deadline <= now; });
}

NbdClient::Received NbdClient::receive_one() {
    unsigned char reply[16];
    Got got = receive_all(socket_, reply, sizeof reply);
    if (got != Got::all) return got == Got::ended ? Received::ended : Received::broken;
    if (get_be(reply, 4) != kReplyMagic) return Received::broken;
    std::uint64_t handle = get_be(reply + 8, 8);
    Pending answered;
    {
        std::lock_guard guard(lock_);
        auto found = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.handle == handle; });
        // With an unknown handle there is no telling whether data follows, so the place in the
        // stream is lost.
        if (found == pending_.end()) return Received::broken;
        // Off the list before it is answered, so fail() cannot answer it a second time. Each path
        // below must therefore call the answer itself.
        answered = std::move(*found);
        pending_.erase(found);
    }
    auto error = static_cast<int>(get_be(reply + 4, 4));
    // Simple replies: data follows only a successful read.
    if (error != 0 || answered.type != kNbdCmdRead || answered.length == 0) {
        answered.answer(error, nullptr, 0);
        return Received::answer;
    }
    // The buffer grows and is reused for later replies, so an answer must copy the data before it
    // returns.
    if (data_.size() < answered.length) {
        try {
            data_.resize(answered.length);
        } catch (const std::bad_alloc&) {
            answered.answer(EIO, nullptr, 0);
            // The data is still unread in the socket, so the next reply could not be found.
            return Received::broken;
        }
    }
    got = receive_all(socket_, data_.data(), answered.length);
    if (got != Got::all) {
        answered.answer(EIO, nullptr, 0);
        return got == Got::ended ? Received::ended : Received::broken;
    }
    answered.answer(0, data_.data(), answered.length);
    return Received::answer;
}

// Returns true when the connection has ended and false on a stop or a poll error. After a broken
// stream or an overdue request it stays, reading nothing more, until one of these comes.
bool NbdClient::receive_replies(int stop_event) {
    bool watching_only = false;
    for (;;) {
        int timeout = plan_wait();
        // Unread data would make poll return at once again and again, so POLLIN is left out once
        // reading has stopped.
        short events = watching_only ? POLLRDHUP : POLLIN | POLLRDHUP;
        pollfd fds[3] = {{socket_, events, 0}, {stop_event, POLLIN, 0}, {wake_event_, POLLIN, 0}};
        int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) return false;
        if ((fds[2].revents & POLLIN) != 0) {
            // Reading sets the counter back to zero; the next round then plans with the new
            // deadline.
            std::uint64_t count = 0;
            (void)!::read(wake_event_, &count, sizeof count);
        }
        // Answers that came before the end are still handed on.
        if (!watching_only && (fds[0].revents & POLLIN) != 0) {
            Received got = receive_one();
            if (got == Received::answer) continue;
            fail();
            if (got == Received::ended) return true;
            watching_only = true;
            continue;
        }
        if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            fail();
            return true;
        }
        // One overdue request fails the whole connection, the other listed requests included.
        if (!watching_only && overdue()) {
            fail();
            watching_only = true;
        }
    }
}

}  // namespace vellumd
