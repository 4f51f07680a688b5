// Disks served to QEMU's own block layer, against a real QEMU (a PC machine held before it runs
// any guest) and the real block server: the handshake QEMU's NBD client needs, the bytes it reads,
// and a disk asked read-only that QEMU holds read-only.
#include "winhost/computecore/qemu_vm/served_disks.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvwin/blockserver/block_server.hpp"
#include "qvwin/disks/raw_disk.hpp"
#include "qvwin/streams/hvsock.hpp"
#include "winhost/computecore/hosted_vm/console_relay.hpp"
#include "winhost/computecore/qemu_vm/qemu_command.hpp"
#include "winhost/computecore/qemu_vm/qemu_monitor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 1 << 20 is 1048576 bytes, that is 2048 sectors of 512 or 256 of 4096, so the image is whole
// sectors at both sizes the tests ask for.
constexpr std::size_t kImageBytes = 1 << 20;

// The block server of one disk at <vm dir>/vsock/<port>, serving one connection.
class BlockServer {
  public:
    BlockServer(const std::string& path, std::shared_ptr<qvwin::RawDisk> disk)
        : listener_(hosted_vm::listen_at(path)), disk_(std::move(disk)) {
        // Started in the constructor's body, once the other members exist, since the thread uses
        // listener_, disk_ and connection_.
        thread_ = std::thread([this] {
            pollfd p{listener_, POLLIN, 0};
            // Gives up after 30 seconds without a connection; a shutdown of the listener also ends
            // the wait, and accept4 then fails.
            if (poll(&p, 1, 30000) <= 0) return;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            connection_ = std::make_unique<qvwin::HvSocket>(fd);
            qvwin::serve_nbd(*connection_, *disk_);
        });
    }
    ~BlockServer() {
        shutdown(listener_, SHUT_RDWR);
        if (connection_) connection_->shutdown();
        thread_.join();
        // Closed only after the join, so the thread cannot poll or accept on a descriptor number
        // that has been reused.
        close(listener_);
    }

  private:
    int listener_;
    std::shared_ptr<qvwin::RawDisk> disk_;
    std::unique_ptr<qvwin::HvSocket> connection_;
    std::thread thread_;
};

class ServedDisksTest : public ::testing::Test {
  protected:
    // TearDown runs even when this skips or an assertion here fails, so it has to cope with an
    // empty dir_, a null disks_ and a qemu_ of -1.
    void SetUp() override {
        if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs QEMU";
        char folder[] = "/tmp/kv-served-disks-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
        fs::create_directory(dir_ / "vsock");
        qemu_ = fork();
        if (qemu_ == 0) {
            int out = open((dir_ / "qemu-output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           0600);
            // The copies at 1 and 2 do not inherit O_CLOEXEC, so they outlive the exec while out
            // itself is closed by it.
            dup2(out, 1);
            dup2(out, 2);
            const std::string qmp = "unix:" + (dir_ / "monitor").string() + ",server=on,wait=off";
            const std::string iothread = std::string("iothread,id=") + qemu_vm::kDiskIothread;
            // -S keeps the guest's processors stopped while the monitor and the block layer work,
            // and tcg needs no KVM on the test machine.
            execlp("qemu-system-x86_64", "qemu-system-x86_64", "-M", "pc", "-S", "-nodefaults",
                   "-no-user-config", "-display", "none", "-accel", "tcg", "-object",
                   iothread.c_str(), "-qmp", qmp.c_str(), nullptr);
            // Reached only when execlp fails; _exit keeps the forked copy from running the test
            // program's exit handlers or flushing its buffers twice.
            _exit(127);
        }
        // QEMU creates the monitor's socket some time after the fork, hence the wait; on failure
        // its own output says why.
        ASSERT_TRUE(monitor_.connect((dir_ / "monitor").string(), qemu_, 30s))
            << std::ifstream(dir_ / "qemu-output").rdbuf();
        disks_ = std::make_unique<qemu_vm::ServedDisks>(dir_.string(), monitor_);
    }

    void TearDown() override {
        // Goes before monitor_, which it was built on. The block servers are locals of the test
        // body and are gone by now.
        disks_.reset();
        if (qemu_ > 0) {
            kill(qemu_, SIGKILL);
            // Reaps the child, so QEMU has ended before its folder is removed.
            waitpid(qemu_, nullptr, 0);
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // An image of 'k' bytes, served by the block server at the port.
    std::unique_ptr<BlockServer> serve(unsigned port, bool writable) {
        const fs::path image = dir_ / ("disk" + std::to_string(port) + ".img");
        // The temporary stream closes at the end of this statement, so the whole image is written
        // before it is opened below. 'k' is 0x6b, the pattern the reads check for.
        std::ofstream(image, std::ios::binary) << std::string(kImageBytes, 'k');
        auto disk = qvwin::open_raw_disk(image.string(), writable, false, false);
        // ASSERT_TRUE cannot be used in a function that returns a value; the null result lets the
        // caller's own assertion stop the test.
        EXPECT_TRUE(disk.has_value());
        if (!disk) return nullptr;
        return std::make_unique<BlockServer>((dir_ / "vsock" / std::to_string(port)).string(),
                                             *disk);
    }

    // The answer to a request on the relay's stream, as the guest reads it.
    std::string ask(const std::string& request) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // Only pair[1] is closed here; pair[0] is left to take().
        disks_->take(pair[0], request);
        std::string line;
        char c;
        // Waits up to 20 seconds for each byte. A timeout or an end of stream returns what came so
        // far, and an empty line equals no expected answer.
        pollfd p{pair[1], POLLIN, 0};
        while (poll(&p, 1, 20000) > 0 && recv(pair[1], &c, 1, 0) == 1 && c != '\n') line += c;
        close(pair[1]);
        return line;
    }

    // A qemu-io command on the disk's block node; its output.
    std::string qemu_io(unsigned port, const std::string& command) {
        std::string reply;
        // The \" pairs stay as JSON escapes, so the monitor sees qemu-io kvdisk5000 "read -P 0x6b
        // 0 65536", with the command as one quoted argument.
        monitor_.command(
            R"({"execute":"human-monitor-command","arguments":{"command-line":"qemu-io kvdisk)" +
                std::to_string(port) + R"( \")" + command + R"(\""}})",
            &reply);
        return reply;
    }

    std::string image_start(unsigned port) {
        // Reads the file itself, not through QEMU; if it cannot be read, the result stays four
        // zero bytes and differs from "kkkk".
        std::ifstream in(dir_ / ("disk" + std::to_string(port) + ".img"), std::ios::binary);
        std::string start(4, '\0');
        in.read(start.data(), 4);
        return start;
    }

    fs::path dir_;
    pid_t qemu_ = -1;
    qemu_vm::QemuMonitor monitor_;
    std::unique_ptr<qemu_vm::ServedDisks> disks_;
};

TEST_F(ServedDisksTest, QemuReadsTheServedDiskAndWritesNoReadOnlyOne) {
    auto read_only = serve(5000, false);
    auto writable = serve(5001, true);
    ASSERT_TRUE(read_only && writable);
    // A request gives the port, the mode, the sector size and the size in bytes; the answer is 0
    // or an errno value in decimal.
    ASSERT_EQ(ask("D 5000 ro 512 " + std::to_string(kImageBytes)), "0");
    ASSERT_EQ(ask("D 5001 rw 4096 " + std::to_string(kImageBytes)), "0");

    // qemu-io writes its findings to QEMU's output, complete once QEMU has ended.
    for (unsigned port : {5000u, 5001u}) qemu_io(port, "read -P 0x6b 0 65536");
    std::string nodes;
    ASSERT_TRUE(monitor_.command(
        R"({"execute":"query-named-block-nodes","arguments":{"flat":true}})", &nodes));
    // Matches the reply's text, so the order and spacing of QEMU's keys count.
    EXPECT_NE(nodes.find(R"("ro": true, "node-name": "kvdisk5000")"), std::string::npos) << nodes;
    EXPECT_NE(nodes.find(R"("ro": false, "node-name": "kvdisk5001")"), std::string::npos) << nodes;
    // A read ahead goes in few large requests, served on the disks' own I/O thread: the queue
    // is as deep as QEMU allows.
    const struct {
        const char* property;
        // Compared as JSON text: a number stands bare, a string keeps its quotes.
        const char* value;
    } settings[] = {{"queue-size", "1024"}, {"iothread", "\"/objects/disks\""}};
    for (const auto& setting : settings) {
        std::string reply;
        ASSERT_TRUE(monitor_.command(
            R"({"execute":"qom-get","arguments":{"path":"/machine/peripheral/kvdisk5000","property":")" +
                std::string(setting.property) + R"("}})",
            &reply));
        EXPECT_NE(reply.find(std::string(R"("return": )") + setting.value), std::string::npos)
            << setting.property << ": " << reply;
    }
    monitor_.quit();
    // Leaves -1 in qemu_, so TearDown does not signal or wait for a process already reaped.
    waitpid(std::exchange(qemu_, -1), nullptr, 0);
    std::ifstream output_file(dir_ / "qemu-output");
    const std::string output{std::istreambuf_iterator<char>(output_file), {}};
    std::size_t reads = 0;
    for (auto at = output.find("read 65536/65536 bytes"); at != std::string::npos;
         at = output.find("read 65536/65536 bytes", at + 1))
        ++reads;
    // One report for each disk. The count shows that both reads ran; the next check shows that
    // their bytes were right.
    EXPECT_EQ(reads, 2u) << output;
    EXPECT_EQ(output.find("Pattern verification failed"), std::string::npos) << output;
    EXPECT_EQ(image_start(5000), "kkkk");
}

TEST_F(ServedDisksTest, RefusesWhatItCannotServe) {
    // A disk that is really served, so the malformed requests for 5002 fail by their own wording
    // and not for want of a listener.
    auto served = serve(5002, false);
    ASSERT_TRUE(served);
    fs::create_directory(dir_ / "vsock" / "5003");
    const struct {
        const char* request;
        int answer;
    } cases[] = {
        {"D 5009 ro 512 4096", ENOENT},        // no host listener
        {"D 5003 ro 512 4096", ECONNREFUSED},  // not a socket
        {"D 5002 ro 513 4096", EINVAL},        // no sector size
        {"D 5002 ro 512 1000", EINVAL},        // not whole sectors
        {"D 5002 rx 512 4096", EPROTO},
        {"D 5002 ro 512", EPROTO},
        {"E 5002", ENOENT},  // never plugged in
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.request), std::to_string(c.answer)) << c.request;
    // The block server accepts a single connection, so this also needs the refused requests above
    // not to have used it up.
    ASSERT_EQ(ask("D 5002 ro 512 4096"), "0");
    // The same request again is refused because the disk is still plugged in from the line before.
    EXPECT_EQ(ask("D 5002 ro 512 4096"), std::to_string(EBUSY));
}

}  // namespace
