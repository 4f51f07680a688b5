// The stand-in's client of the transmission phase against a scripted host on a socket pair:
// requests in flight together, answers matched by handle in any order, and every way the
// connection can fail answering each waiting request once.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvproto/byte_order.hpp"
#include "guest/agent/devices/nbd_client.hpp"

namespace vellumd::testing {
namespace {

struct Request {
    std::uint16_t type = 0;
    std::uint64_t handle = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

using qvproto::get_be;
using qvproto::put_be;

bool read_exact(int fd, void* data, std::size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, MSG_WAITALL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_exact(int fd, const void* data, std::size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool read_request(int fd, Request& r) {
    unsigned char raw[28];
    if (!read_exact(fd, raw, sizeof raw) || get_be(raw, 4) != 0x25609513) return false;
    r.type = static_cast<std::uint16_t>(get_be(raw + 6, 2));
    r.handle = get_be(raw + 8, 8);
    r.offset = get_be(raw + 16, 8);
    r.length = static_cast<std::uint32_t>(get_be(raw + 24, 4));
    return true;
}

bool answer(int fd, std::uint64_t handle, std::uint32_t error, const std::string& data = "") {
    unsigned char raw[16];
    put_be(raw, 0x67446698, 4);
    put_be(raw + 4, error, 4);
    put_be(raw + 8, handle, 8);
    return write_exact(fd, raw, sizeof raw) && (data.empty() || write_exact(fd, data.data(), data.size()));
}

// The bytes a read at `offset` returns from the scripted host.
std::string bytes_at(std::uint64_t offset, std::uint32_t length) {
    std::string data(length, '\0');
    for (std::uint32_t i = 0; i < length; ++i) data[i] = static_cast<char>((offset + i) * 7 % 251);
    return data;
}

// What the answers of one test brought, filled from the receiving thread.
struct Answers {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> got;
    NbdClient::Answer keep(std::size_t slot) {
        {
            std::lock_guard guard(lock);
            if (got.size() <= slot) got.resize(slot + 1, {-1, ""});
        }
        return [this, slot](int error, const unsigned char* data, std::size_t size) {
            std::lock_guard guard(lock);
            got[slot] = {error, data != nullptr ? std::string(reinterpret_cast<const char*>(data), size) : ""};
        };
    }
    std::pair<int, std::string> at(std::size_t slot) {
        std::lock_guard guard(lock);
        return got.at(slot);
    }
};

// A client on one end of a socket pair with its receiving thread, the scripted host on the
// other; the thread is stopped and both ends closed however the test ends.
class Connection {
public:
    Connection(int timeout_ms = 30000) {
        int pair[2] = {-1, -1};
        ok_ = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
        client_end_ = pair[0];
        host_ = pair[1];
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        client_ = std::make_unique<NbdClient>(client_end_, timeout_ms);
        receiver_ = std::thread([this] { ended_by_host_ = client_->receive_replies(stop_); });
    }
    ~Connection() {
        std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        if (receiver_.joinable()) receiver_.join();
        for (int fd : {client_end_, host_, stop_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    bool ok() const { return ok_ && stop_ >= 0; }
    NbdClient& client() { return *client_; }
    int host() const { return host_; }
    void close_host() {
        ::close(host_);
        host_ = -1;
    }
    // The receiving thread's result once it ended on its own.
    bool ended_by_host() {
        receiver_.join();
        return ended_by_host_;
    }

private:
    bool ok_ = false;
    int client_end_ = -1;
    int host_ = -1;
    int stop_ = -1;
    std::unique_ptr<NbdClient> client_;
    std::thread receiver_;
    bool ended_by_host_ = false;
};

TEST(NbdClient, RequestsInFlightTogetherGetTheirOwnAnswersInAnyOrder) {
    Connection c;
    ASSERT_TRUE(c.ok());
    Answers answers;
    const std::uint64_t offsets[] = {0, 1 << 20, 4096};
    const std::uint32_t lengths[] = {512 * 1024, 4096, 1000};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(c.client().start(kNbdCmdRead, offsets[i], lengths[i], nullptr, 30000, answers.keep(i)), 0);
    }
    const std::string payload = "written through the stand-in";
    ASSERT_EQ(c.client().start(kNbdCmdWrite, 8192, static_cast<std::uint32_t>(payload.size()), payload.data(), 30000,
                               answers.keep(3)),
              0);
    ASSERT_EQ(c.client().start(kNbdCmdRead, 0, 512, nullptr, 30000, answers.keep(4)), 0);

    // All five are on the wire before the host answers any.
    std::vector<Request> requests(5);
    std::string written(payload.size(), '\0');
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ASSERT_TRUE(read_request(c.host(), requests[i])) << i;
        if (requests[i].type == kNbdCmdWrite) {
            ASSERT_TRUE(read_exact(c.host(), written.data(), written.size()));
        }
    }
    EXPECT_EQ(written, payload);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].type, kNbdCmdRead);
        EXPECT_EQ(requests[i].offset, offsets[i]);
        EXPECT_EQ(requests[i].length, lengths[i]);
    }
    EXPECT_EQ(requests[3].type, kNbdCmdWrite);
    EXPECT_EQ(requests[3].offset, 8192u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        for (std::size_t j = i + 1; j < requests.size(); ++j) EXPECT_NE(requests[i].handle, requests[j].handle);
    }

    // Backwards, with a refused read in the middle: no data follows it and the stream stays whole.
    ASSERT_TRUE(answer(c.host(), requests[4].handle, 5));
    ASSERT_TRUE(answer(c.host(), requests[3].handle, 0));
    for (int i = 2; i >= 0; --i) {
        ASSERT_TRUE(answer(c.host(), requests[i].handle, 0, bytes_at(requests[i].offset, requests[i].length)));
    }
    // A synchronous request after them is answered in its turn, so every answer before it is in.
    std::thread host([&] {
        Request flush;
        if (read_request(c.host(), flush) && flush.type == kNbdCmdFlush) answer(c.host(), flush.handle, 0);
    });
    EXPECT_EQ(c.client().transact(kNbdCmdFlush, 0, 0, nullptr, nullptr, 30000), 0);
    host.join();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(answers.at(i).first, 0) << i;
        EXPECT_TRUE(answers.at(i).second == bytes_at(offsets[i], lengths[i])) << "read " << i << " got other bytes";
    }
    EXPECT_EQ(answers.at(3), std::make_pair(0, std::string()));
    EXPECT_EQ(answers.at(4), std::make_pair(5, std::string()));
}

TEST(NbdClient, EveryWayTheConnectionFailsAnswersEachWaitingRequestOnce) {
    enum class Ending { host_closes, unknown_handle, bad_magic, closes_inside_data };
    for (Ending ending : {Ending::host_closes, Ending::unknown_handle, Ending::bad_magic, Ending::closes_inside_data}) {
        SCOPED_TRACE(static_cast<int>(ending));
        Connection c;
        ASSERT_TRUE(c.ok());
        std::mutex lock;
        std::vector<int> errors;
        auto keep = [&](int error, const unsigned char*, std::size_t) {
            std::lock_guard guard(lock);
            errors.push_back(error);
        };
        ASSERT_EQ(c.client().start(kNbdCmdRead, 0, 4096, nullptr, 30000, keep), 0);
        ASSERT_EQ(c.client().start(kNbdCmdRead, 4096, 4096, nullptr, 30000, keep), 0);
        Request first;
        Request second;
        ASSERT_TRUE(read_request(c.host(), first) && read_request(c.host(), second));
        switch (ending) {
        case Ending::host_closes:
            break;
        case Ending::unknown_handle:
            ASSERT_TRUE(answer(c.host(), second.handle + 100, 0));
            break;
        case Ending::bad_magic:
            ASSERT_TRUE(write_exact(c.host(), std::string(16, 'x').data(), 16));
            break;
        case Ending::closes_inside_data:
            ASSERT_TRUE(write_exact(c.host(), "\x67\x44\x66\x98\0\0\0\0", 8));
            {
                unsigned char handle[8];
                put_be(handle, first.handle, 8);
                ASSERT_TRUE(write_exact(c.host(), handle, 8));
            }
            ASSERT_TRUE(write_exact(c.host(), std::string(100, 'd').data(), 100));
            break;
        }
        // The receiving thread ends when the host does, whatever came before.
        c.close_host();
        EXPECT_TRUE(c.ended_by_host());
        EXPECT_EQ(errors, (std::vector<int>{EIO, EIO}));
        EXPECT_EQ(c.client().start(kNbdCmdRead, 0, 512, nullptr, 30000, keep), EIO);
        EXPECT_EQ(errors.size(), 2u);
    }
}

TEST(NbdClient, AnAnswerThatDoesNotBeginInTimeFailsTheConnection) {
    Connection c(30000);
    ASSERT_TRUE(c.ok());
    // The short time-out of a device coming up, while the receiving thread sleeps for the usual one.
    auto start = std::chrono::steady_clock::now();
    unsigned char block[512];
    EXPECT_EQ(c.client().transact(kNbdCmdRead, 0, sizeof block, nullptr, block, 300), EIO);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(c.client().transact(kNbdCmdRead, 0, sizeof block, nullptr, block, 300), EIO);
    // A late answer does not revive it; the host's end is still noticed.
    Request late;
    ASSERT_TRUE(read_request(c.host(), late));
    ASSERT_TRUE(answer(c.host(), late.handle, 0, std::string(512, 'l')));
    c.close_host();
    EXPECT_TRUE(c.ended_by_host());
}

// A disk that stalls far past the usual time-out and then answers: the request waiting without a
// deadline gets its bytes, and the same connection serves the next read.
TEST(NbdClient, ARequestWithoutDeadlineOutwaitsAStallAndTheConnectionLives) {
    Connection c(200);
    ASSERT_TRUE(c.ok());
    Answers answers;
    ASSERT_EQ(c.client().start(kNbdCmdRead, 4096, 512, nullptr, kNbdNoDeadline, answers.keep(0)), 0);
    Request stalled;
    ASSERT_TRUE(read_request(c.host(), stalled));
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(answers.at(0).first, -1) << "the stalled read was given up";
    ASSERT_TRUE(answer(c.host(), stalled.handle, 0, bytes_at(4096, 512)));
    std::thread host([&] {
        Request next;
        if (read_request(c.host(), next)) answer(c.host(), next.handle, 0, bytes_at(next.offset, next.length));
    });
    unsigned char block[512];
    const int rc = c.client().transact(kNbdCmdRead, 0, sizeof block, nullptr, block, kNbdNoDeadline);
    EXPECT_EQ(rc, 0);
    if (rc != 0) ::shutdown(c.host(), SHUT_RDWR);  // the host waits for no request that never comes
    host.join();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), sizeof block), bytes_at(0, 512));
    EXPECT_EQ(answers.at(0).first, 0);
    EXPECT_TRUE(answers.at(0).second == bytes_at(4096, 512));
}

}  // namespace
}  // namespace vellumd::testing
