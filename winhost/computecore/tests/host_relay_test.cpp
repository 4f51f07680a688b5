// The relay of a VM without vsock against a stand-in guest: each stream is handed to it as a
// hop does, and the guest floods, stalls or reaches for names that are not its own.
#include "winhost/computecore/qemu_vm/host_relay.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "winhost/computecore/hosted_vm/console_relay.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The answer line of a stream, or "" when none came in time.
std::string answer_of(int stream, std::chrono::milliseconds limit = 3000ms) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (line.size() < 16) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{stream, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        char c;
        if (recv(stream, &c, 1, 0) != 1) return line.empty() ? "closed" : line;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// This process's address space in KiB: a finished thread that is never joined keeps its stack.
long long address_space_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) return std::stoll(line.substr(7));
    return -1;
}

// A host listener (as the engine's block servers) that takes every connection and lets it go.
class HostPort {
  public:
    explicit HostPort(const std::string& path) : listener_(hosted_vm::listen_at(path)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                ++accepted_;
                close(fd);
            }
        });
    }
    ~HostPort() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int accepted() const { return accepted_; }

  private:
    int listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv-relay-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        vm_ = pattern;
        fs::create_directories(vm_ / "vsock");
        relay_.emplace(vm_.string());
        ASSERT_TRUE(relay_->start());
    }
    void TearDown() override {
        for (int fd : streams_) close(fd);
        relay_.reset();
        fs::remove_all(vm_);
    }

    // A guest stream handed to the relay as a hop hands it, with `request` written on it; the
    // guest's end, closed with the test.
    int stream(const std::string& request = "") {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        EXPECT_EQ(qemu_vm::relay_hop(relay_->socket_path().c_str(), pair[1]), 0);
        close(pair[1]);
        if (!request.empty()) (void)!send(pair[0], request.data(), request.size(), MSG_NOSIGNAL);
        streams_.push_back(pair[0]);
        return pair[0];
    }
    std::string port(unsigned number) const {
        return (vm_ / "vsock" / std::to_string(number)).string();
    }

    fs::path vm_;
    std::optional<qemu_vm::HostRelay> relay_;
    std::vector<int> streams_;
};

// 300 guest streams that never say what they want, and one that drips its request a byte at a
// time: neither holds another stream's request, and the idle ones are let go within a second
// or two, refused at once beyond the bound of waiting requests.
TEST_F(Relay, IdleAndDrippingStreamsHoldNoOtherRequest) {
    HostPort host(port(7000));
    const int drip = stream("C");
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(stream());

    const auto asked = std::chrono::steady_clock::now();
    const int wanted = stream("C 7000\n");
    std::string answer = answer_of(wanted);
    // Until the idle ones are let go, there is no room: the guest's own flood, refused at once.
    while (answer == std::to_string(EAGAIN) && std::chrono::steady_clock::now() - asked < 3s)
        answer = answer_of(stream("C 7000\n"));
    EXPECT_EQ(answer, "0");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);

    int refused = 0;
    for (int fd : idle) {
        const std::string line = answer_of(fd);
        refused += line == std::to_string(EAGAIN) ? 1 : 0;
        EXPECT_TRUE(line == std::to_string(EAGAIN) || line == std::to_string(EPROTO)) << line;
    }
    EXPECT_GE(refused, 300 - static_cast<int>(qemu_vm::HostRelay::kMaxPending));
    // The dripping stream's line never came whole in time.
    (void)!send(drip, " 7000\n", 6, MSG_NOSIGNAL);
    EXPECT_EQ(answer_of(drip), std::to_string(EPROTO));
}

// Thousands of short streams leave no thread behind, and live streams are bounded.
TEST_F(Relay, FinishedStreamsAreReapedAndLiveOnesBounded) {
    HostPort host(port(7000));
    const long long before = address_space_kib();
    for (int i = 0; i < 2000; ++i) {
        const int fd = stream("C 7000\n");
        ASSERT_EQ(answer_of(fd), "0") << i;
        close(fd);
        streams_.pop_back();
    }
    // 2000 kept stacks would be some 16 GiB.
    bool reaped = false;
    for (int i = 0; i < 40 && !reaped; ++i) {
        std::this_thread::sleep_for(100ms);
        reaped = address_space_kib() - before < 1024 * 1024;
    }
    EXPECT_TRUE(reaped) << address_space_kib() << " KiB, " << before << " KiB before";

    // A guest end that stays open holds its join; beyond the bound a stream is refused.
    int joined = 0;
    for (std::size_t i = 0; i < qemu_vm::HostRelay::kMaxJoined + 4; ++i)
        joined += answer_of(stream("C 7000\n")) == "0";
    EXPECT_EQ(joined, static_cast<int>(qemu_vm::HostRelay::kMaxJoined));
}

// "L" for a name a host listener already has is refused; the host's listener stays its own.
TEST_F(Relay, ListenNeverTakesAnExistingName) {
    HostPort host(port(7000));
    struct stat before {};
    ASSERT_EQ(lstat(port(7000).c_str(), &before), 0);
    EXPECT_EQ(answer_of(stream("L 7000\n")), std::to_string(EADDRINUSE));
    struct stat after {};
    ASSERT_EQ(lstat(port(7000).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(answer_of(stream("C 7000\n")), "0");
    EXPECT_EQ(answer_of(stream("L 7001\n")), "0");
}

}  // namespace
