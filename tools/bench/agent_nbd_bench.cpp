// Sequential reads of a 256 MiB served disk through /dev/nbd0 of the agent (the FUSE and loop
// stand-in on this kernel), against reads of the image file itself. The disk is served by the
// engine's own block server, as the engine serves it to the VM. Caches are dropped before each
// read and both reads bypass the page cache, so each byte comes from the disk on both paths
// (the block server behind the stand-in reads the image as it reads a disk). The median of three
// alternating passes each.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.hpp"
#include "bench_timing.hpp"
#include "qvproto/guest_frame.hpp"
#include "qvwin/blockserver/block_server.hpp"
#include "tools/bench/bench_table.hpp"

using namespace vellumd::testing;

namespace {

constexpr long long kSize = 256LL << 20;
constexpr std::size_t kChunk = 1 << 20;

// Seconds for one O_DIRECT pass over the first kSize bytes; negative on failure.
double read_through(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return -1;
    void* buffer = nullptr;
    if (::posix_memalign(&buffer, 4096, kChunk) != 0) {
        ::close(fd);
        return -1;
    }
    auto start = std::chrono::steady_clock::now();
    long long done = 0;
    while (done < kSize) {
        ssize_t n = ::pread(fd, buffer, kChunk, done);
        if (n <= 0) break;
        done += n;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::free(buffer);
    ::close(fd);
    return done == kSize ? seconds : -1;
}

void drop_caches() {
    ::sync();
    run_shell("echo 3 > /proc/sys/vm/drop_caches");
}

// The engine's block server for one connection at socket_path, in the agent's vsock folder
// where the hosted agent connects to the host; it ends when the agent disconnects.
class EngineBlockServer {
public:
    EngineBlockServer(const std::string& socket_path, const std::string& image) : path_(socket_path) {
        auto opened = qvwin::open_raw_disk(image, false, false, false);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (!opened || listener_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0) {
            return;
        }
        thread_ = std::thread([this, disk = *opened] {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            if ((fds[0].revents & POLLIN) == 0) return;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            auto connection = std::make_shared<qvwin::HvSocket>(fd);
            {
                std::lock_guard guard(lock_);
                connection_ = connection;
            }
            qvwin::serve_nbd(*connection, *disk);
        });
    }
    EngineBlockServer(const EngineBlockServer&) = delete;
    EngineBlockServer& operator=(const EngineBlockServer&) = delete;
    ~EngineBlockServer() {
        if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
        {
            // A connection the agent did not end is ended here, so the server returns.
            std::lock_guard guard(lock_);
            if (connection_ != nullptr) connection_->shutdown();
        }
        if (thread_.joinable()) thread_.join();
        for (int fd : {listener_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex lock_;
    std::shared_ptr<qvwin::HvSocket> connection_;
    std::thread thread_;
};

}  // namespace

int main() {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) {
        std::printf("bench_agent_nbd skipped: %s\n", reason.c_str());
        return 0;
    }
    std::string dir = make_temp_dir("nbd-bench");
    std::string image = dir + "/disk.img";
    if (run_shell("dd if=/dev/urandom of='" + image + "' bs=1M count=256 status=none") != 0) return 1;
    int rc = 1;
    {
        AgentProcess agent;
        EngineBlockServer server(agent.vsock_dir() + "/7000", image);
        GuestClient c = agent.connect();
        Reply r = c.call(static_cast<std::uint16_t>(qvproto::GuestOp::attachNBD),
                         {{"port", "7000"}, {"size", std::to_string(kSize)}, {"read_only", "1"}});
        if (r.status != 0) {
            std::printf("attachNBD failed: %s\n", r.message().c_str());
        } else {
            std::vector<double> directs, attacheds;
            for (int pass = 0; pass < 3; ++pass) {
                drop_caches();
                directs.push_back(read_through(image));
                drop_caches();
                attacheds.push_back(read_through(agent.dev_dir() + "/nbd0"));
            }
            double direct = median(directs);
            double attached = median(attacheds);
            bool failed = std::any_of(directs.begin(), directs.end(), [](double d) { return d <= 0; }) ||
                          std::any_of(attacheds.begin(), attacheds.end(), [](double d) { return d <= 0; });
            if (!failed) {
                double mib = static_cast<double>(kSize >> 20);
                std::printf("sequential read 256 MiB: image file %.3f s (%.0f MiB/s); /dev/nbd0 through FUSE+loop "
                            "%.3f s (%.0f MiB/s); ratio %.2f (goal >= 0.80)\n",
                            direct, mib / direct, attached, mib / attached, direct / attached);
                bench::ratio_row("guest nbd0 sequential read / image file", direct / attached, 0.80,
                                 bench::printed("image file %.0f MiB/s", mib / direct));
                rc = 0;
            }
            c.call(static_cast<std::uint16_t>(qvproto::GuestOp::attachNBD),
                   {{"action", "detach"}, {"device", "/dev/nbd0"}});
        }
    }
    run_shell("rm -rf '" + dir + "'");
    return rc;
}
