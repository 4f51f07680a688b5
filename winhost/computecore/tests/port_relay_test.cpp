// The guest's streams over the relay's console port: the launcher's end against the guest's
// relay over a socket standing in for QEMU's port, with the real relay behind it; and a guest
// that writes frames of its own.
#include "winhost/computecore/qemu_vm/port_relay.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest/common/host_relay.hpp"
#include "guest/common/port_streams.hpp"
#include "winhost/computecore/hosted_vm/console_relay.hpp"
#include "winhost/computecore/qemu_vm/host_relay.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using guest::PortStreams;

int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int i = 0; i < 100; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        std::this_thread::sleep_for(10ms);
    }
    close(fd);
    return -1;
}

bool send_all(int fd, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_to_end(int fd) {
    std::string data;
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) data.append(buffer, static_cast<std::size_t>(n));
    return data;
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string data(size, 0);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed) >> 3);
    return data;
}

// A host port (as the engine's block servers) that sends back what each connection sends.
class EchoPort {
  public:
    explicit EchoPort(const std::string& path) : listener_(hosted_vm::listen_at(path)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                echoes_.emplace_back([fd] {
                    char buffer[65536];
                    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
                        if (!send_all(fd, std::string(buffer, static_cast<std::size_t>(n)))) break;
                    shutdown(fd, SHUT_WR);
                    close(fd);
                });
            }
        });
    }
    ~EchoPort() {
        stop_ = true;
        thread_.join();
        for (auto& echo : echoes_) echo.join();
        close(listener_);
    }

  private:
    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> echoes_;
};

class PortRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // QEMU's end of the port is a socket here, which the guest's side may write after the
        // host reset it; the launcher ignores SIGPIPE the same way, and in the guest the port is
        // a character device.
        signal(SIGPIPE, SIG_IGN);
        char dir[] = "/tmp/kv-port-relay-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        vm_ = dir;
        fs::create_directories(vm_ / "vsock");
        relay_.emplace(vm_.string());
        ASSERT_TRUE(relay_->start());
        ports_.emplace(vm_.string(), relay_->socket_path());
        ASSERT_TRUE(ports_->start());
        // QEMU's end of the console port.
        qemu_ = connect_to(ports_->socket_path());
        ASSERT_GE(qemu_, 0);
    }
    void TearDown() override {
        stop_guest();
        if (qemu_ >= 0) close(qemu_);
        ports_.reset();
        relay_.reset();
        fs::remove_all(vm_);
    }

    // The guest's relay on QEMU's end, serving its programs at guest_socket().
    void start_guest() {
        guest_listener_ = hosted_vm::listen_at(guest_socket());
        ASSERT_GE(guest_listener_, 0);
        ASSERT_EQ(pipe2(guest_stop_, O_CLOEXEC), 0);
        guest_ = std::thread([this] {
            PortStreams streams(qemu_, 128);
            for (;;) {
                bool accepting = false;
                if (!streams.step(guest_listener_, accepting, 50)) return;
                pollfd stop{guest_stop_[0], POLLIN, 0};
                if (poll(&stop, 1, 0) > 0) return;
                if (!accepting) continue;
                int fd = accept4(guest_listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0 && !streams.open(fd)) close(fd);
            }
        });
    }
    void stop_guest() {
        if (!guest_.joinable()) return;
        (void)!write(guest_stop_[1], "", 1);
        guest_.join();
        close(guest_listener_);
        close(guest_stop_[0]);
        close(guest_stop_[1]);
    }
    std::string guest_socket() const { return (vm_ / "guest-relay").string(); }
    std::string port(unsigned number) const { return (vm_ / "vsock" / std::to_string(number)).string(); }

    fs::path vm_;
    std::optional<qemu_vm::HostRelay> relay_;
    std::optional<qemu_vm::PortRelay> ports_;
    int qemu_ = -1;
    int guest_listener_ = -1;
    int guest_stop_[2] = {-1, -1};
    std::thread guest_;
};

// Streams to a host port, and the host's connections to a port the guest listens on, carry
// megabytes both ways at once, each with its own end, and every byte arrives in order.
TEST_F(PortRelayTest, StreamsCarryTheirBytesBothWaysAndEndEachOnItsOwn) {
    start_guest();
    EchoPort echo(port(7000));
    const std::string guest = guest_socket();
    std::vector<std::thread> clients;
    std::vector<std::string> back(3);
    for (unsigned i = 0; i < back.size(); ++i) {
        clients.emplace_back([&, i] {
            bool failed = false;
            int fd = guest::relay_connect(guest.c_str(), 7000, failed);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            std::thread reader([&, fd] { back[i] = read_to_end(fd); });
            EXPECT_TRUE(send_all(fd, pattern((5u << 20) + i * 4099, i)));
            shutdown(fd, SHUT_WR);
            reader.join();
            close(fd);
        });
    }
    // The guest listens, as its agent does; the host connects and both send until they end.
    int listening = guest::relay_listen(guest.c_str(), 4040);
    ASSERT_GE(listening, 0) << std::strerror(errno);
    std::string from_guest;
    std::thread host([&] {
        int fd = connect_to(port(4040));
        ASSERT_GE(fd, 0);
        std::thread reader([&, fd] { from_guest = read_to_end(fd); });
        EXPECT_TRUE(send_all(fd, pattern(3u << 20, 7)));
        shutdown(fd, SHUT_WR);
        reader.join();
        close(fd);
    });
    int accepted = guest::relay_accept(guest.c_str(), listening);
    ASSERT_GE(accepted, 0);
    std::thread guest_writer([&] {
        EXPECT_TRUE(send_all(accepted, pattern(2u << 20, 9)));
        shutdown(accepted, SHUT_WR);
    });
    EXPECT_TRUE(read_to_end(accepted) == pattern(3u << 20, 7));
    guest_writer.join();
    host.join();
    EXPECT_TRUE(from_guest == pattern(2u << 20, 9));
    for (auto& client : clients) client.join();
    for (unsigned i = 0; i < back.size(); ++i)
        EXPECT_TRUE(back[i] == pattern((5u << 20) + i * 4099, i)) << i << ": " << back[i].size();
    close(accepted);
    close(listening);
}

// A frame of the guest's own making.
std::string frame(std::uint32_t id, std::uint32_t kind, const std::string& payload = "") {
    std::string bytes(PortStreams::kHeader, 0);
    const std::uint32_t words[3] = {id, kind, static_cast<std::uint32_t>(payload.size())};
    for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 4; ++i) bytes[4 * w + i] = static_cast<char>(words[w] >> (8 * i));
    return bytes + payload;
}

struct Frame {
    std::uint32_t kind;
    std::string payload;
};

std::uint32_t word_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

// The frames the launcher sent for a stream within the time, in order.
std::vector<Frame> frames_for(int qemu, std::uint32_t id, std::chrono::milliseconds limit) {
    std::vector<Frame> frames;
    std::string in;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{qemu, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buffer[65536];
        ssize_t n = recv(qemu, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        while (in.size() >= PortStreams::kHeader) {
            const std::uint32_t length = word_at(in, 8);
            if (in.size() < PortStreams::kHeader + length) break;
            if (word_at(in, 0) == id) frames.push_back({word_at(in, 4), in.substr(PortStreams::kHeader, length)});
            in.erase(0, PortStreams::kHeader + length);
            if (!frames.empty() && frames.back().kind == PortStreams::kReset) return frames;
        }
    }
    return frames;
}

std::vector<std::uint32_t> kinds_for(int qemu, std::uint32_t id, std::chrono::milliseconds limit) {
    std::vector<std::uint32_t> kinds;
    for (const Frame& frame : frames_for(qemu, id, limit)) kinds.push_back(frame.kind);
    return kinds;
}

// A host port that reads each connection to its end.
class SinkPort {
  public:
    explicit SinkPort(const std::string& path) : listener_(hosted_vm::listen_at(path)) {
        thread_ = std::thread([this] {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            read_to_end(fd);
            close(fd);
        });
    }
    ~SinkPort() {
        thread_.join();
        close(listener_);
    }

  private:
    int listener_;
    std::thread thread_;
};

// The launcher credits what it passed on in steps, not for each write to the host's end: each
// frame costs the guest an interrupt and QEMU's main loop a round under emulation.
TEST_F(PortRelayTest, CreditsComeInSteps) {
    SinkPort sink(port(7000));
    const std::string request = "C 7000\n";
    std::string frames = frame(1, PortStreams::kOpen) + frame(1, PortStreams::kData, request);
    const std::string chunk(PortStreams::kMaxPayload, 'x');
    for (std::size_t sent = request.size(); sent + chunk.size() <= PortStreams::kWindow; sent += chunk.size())
        frames += frame(1, PortStreams::kData, chunk);
    ASSERT_TRUE(send_all(qemu_, frames));
    std::uint64_t credited = 0;
    for (const Frame& got : frames_for(qemu_, 1, 2s)) {
        ASSERT_NE(got.kind, PortStreams::kReset);
        if (got.kind != PortStreams::kCredit) continue;
        ASSERT_EQ(got.payload.size(), 4u);
        EXPECT_GE(word_at(got.payload, 0), PortStreams::kCreditStep);
        credited += word_at(got.payload, 0);
    }
    EXPECT_GE(credited, PortStreams::kCreditStep);
    // The sink's end: the stream ends both ways.
    ASSERT_TRUE(send_all(qemu_, frame(1, PortStreams::kReset)));
}

// A guest that sends a stream more than its window, or opens more streams than the bound, has
// them reset: the launcher keeps no more than a window of any.
TEST_F(PortRelayTest, AGuestBeyondItsWindowOrItsStreamsIsReset) {
    // A host port that takes the stream and never reads it.
    const int stalled = hosted_vm::listen_at(port(7000));
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(send_all(qemu_, frame(1, PortStreams::kOpen) + frame(1, PortStreams::kData, "C 7000\n")));
    const std::string chunk(PortStreams::kMaxPayload, 'x');
    std::string flood;
    for (std::size_t sent = 0; sent <= 2 * PortStreams::kWindow; sent += chunk.size())
        flood += frame(1, PortStreams::kData, chunk);
    ASSERT_TRUE(send_all(qemu_, flood));
    const auto kinds = kinds_for(qemu_, 1, 3s);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), PortStreams::kReset);

    std::string opens;
    for (std::uint32_t id = 100; id < 100 + qemu_vm::PortRelay::kMaxStreams + 1; ++id)
        opens += frame(id, PortStreams::kOpen);
    ASSERT_TRUE(send_all(qemu_, opens));
    const auto last = kinds_for(qemu_, 100 + qemu_vm::PortRelay::kMaxStreams, 2s);
    EXPECT_EQ(last, std::vector<std::uint32_t>{PortStreams::kReset});
    close(stalled);
}

}  // namespace
