// The client side of the network block device transmission phase on one socket, for the
// stand-in. Requests are sent as they come and answered as the host answers them, matched by
// handle, as the protocol allows: the host's disk and the socket stay busy while earlier
// answers are handed on, and no thread waits for the host between a request and its answer.
//
// One thread runs receive_replies(): it reads every answer and hands it to the request's
// callback, and notices when the host ends the connection or stops answering.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vellumd {

inline constexpr std::uint16_t kNbdCmdRead = 0;
inline constexpr std::uint16_t kNbdCmdWrite = 1;
inline constexpr std::uint16_t kNbdCmdDisconnect = 2;
inline constexpr std::uint16_t kNbdCmdFlush = 3;

// A request that waits for its answer however long the host takes.
inline constexpr int kNbdNoDeadline = 0;

class NbdClient {
public:
    // The answer: 0, the host's error or EIO; a read's data (valid during the call) when 0.
    using Answer = std::function<void(int error, const unsigned char* data, std::size_t size)>;

    // The socket stays its owner's; it must outlive the client's use. `timeout_ms` is the
    // usual time an answer may take to begin.
    NbdClient(int socket, int timeout_ms);
    NbdClient(const NbdClient&) = delete;
    NbdClient& operator=(const NbdClient&) = delete;
    ~NbdClient();

    // Sends one request (with `out`, a write's payload). 0: `answer` is called exactly once
    // later, from the receiving thread or from fail(). EIO: the connection is unusable and
    // `answer` is never called. An answer that has not begun within timeout_ms makes the
    // connection unusable (a device coming up on a dead host); with kNbdNoDeadline the request
    // waits as long as the connection lives, as the kernel's device does when no time-out is
    // set: a disk that stalls and answers again keeps its link. A disconnect is only sent.
    int start(std::uint16_t type, std::uint64_t offset, std::uint32_t length, const void* out, int timeout_ms,
              Answer answer);
    // start() and wait for the answer: 0, the host's error or EIO.
    int transact(std::uint16_t type, std::uint64_t offset, std::uint32_t length, const void* out, void* in,
                 int timeout_ms);
    // Reads answers until stop_event is signalled (false) or the host ends the connection
    // (true). After a broken or overdue answer every request fails and only the end is watched for.
    bool receive_replies(int stop_event);
    // Fails every waiting request and every later one.
    void fail();

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        std::uint64_t handle;
        std::uint16_t type;
        std::uint32_t length;
        Clock::time_point deadline;
        Answer answer;
    };
    enum class Received { answer, ended, broken };
    Received receive_one();
    // How long the receiving thread may sleep; -1 when it has nothing to wait for.
    int plan_wait();
    bool overdue();

    int socket_;
    int timeout_ms_;
    int wake_event_;  // a request due before the receiving thread next wakes rouses it
    std::mutex send_lock_;  // one request's bytes at a time on the socket
    std::mutex lock_;       // guards everything below
    std::vector<Pending> pending_;
    std::uint64_t next_handle_ = 1;
    bool failed_ = false;
    Clock::time_point planned_wake_ = Clock::time_point::max();
    std::vector<unsigned char> data_;  // the receiving thread's alone
};

}  // namespace vellumd
