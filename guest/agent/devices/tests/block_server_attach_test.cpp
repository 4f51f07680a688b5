// The engine's own block server, serving an image file read-only, attached by the agent as a
// network block device: probed, read back byte for byte, detached, and nothing left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent_harness.hpp"
#include "qvproto/guest_frame.hpp"
#include "qvwin/base/guid.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"
#include "qvwin/blockserver/block_server.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

constexpr auto kAttachNbd = static_cast<std::uint16_t>(qvproto::GuestOp::attachNBD);
constexpr auto kPrepare = static_cast<std::uint16_t>(qvproto::GuestOp::prepareStorage);
constexpr auto kProbe = static_cast<std::uint16_t>(qvproto::GuestOp::probeStorage);
constexpr auto kReadTest = static_cast<std::uint16_t>(qvproto::GuestOp::readTest);
constexpr std::uint32_t kPort = 5101;
constexpr long long kImageBytes = 8 << 20;

std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), p) != nullptr) out += chunk.data();
    ::pclose(p);
    return out;
}

std::string sha256_of(const std::string& path) { return command_output("sha256sum '" + path + "'").substr(0, 64); }

// The loop device behind a block node ("loop3"), from its device numbers.
std::string loop_name_of(const std::string& node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
    std::error_code ec;
    auto target = std::filesystem::read_symlink(
        "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)), ec);
    return ec ? "" : target.filename().string();
}

bool nbd_fuse_mounted(pid_t agent) {
    return read_file("/proc/" + std::to_string(agent) + "/mountinfo").find("/run/kestrelvane/nbd/nbd0") !=
           std::string::npos;
}

// The kernel's disk sequence number of a loop device: it changes whenever the device is bound or
// let go, so a device number that another test took over since is not taken for this binding.
std::string loop_sequence(const std::string& loop) {
    std::string text = read_file("/sys/block/" + loop + "/diskseq");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool loop_bound(const std::string& loop, const std::string& sequence) {
    return ::access(("/sys/block/" + loop + "/loop/backing_file").c_str(), F_OK) == 0 &&
           loop_sequence(loop) == sequence;
}

// Up to 15 s: a loaded machine can take seconds to reap a process or let go of a loop device.
bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 750; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

TEST(BlockServerAttach, ServedImageIsProbedReadAndLeftUnchanged) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("served");
    ::mkdir((dir + "/tree").c_str(), 0755);
    write_file(dir + "/tree/hello.txt", "served by the engine\n");
    ASSERT_EQ(run_shell("truncate -s " + std::to_string(kImageBytes) + " '" + dir + "/disk.img' && mkfs.ext4 -q -F "
                        "-L served_ext -d '" + dir + "/tree' '" + dir + "/disk.img' >/dev/null 2>&1"),
              0);
    const std::string image = read_file(dir + "/disk.img");
    const std::string sha_before = sha256_of(dir + "/disk.img");
    ASSERT_EQ(sha_before.size(), 64u);
    std::string fakes = make_fake_bin(storage_fakes());
    qvwin::testing::TempHostRoot host;
    pid_t agent_pid = -1;
    std::string loop;
    std::string loop_seq;
    {
        AgentOptions options;
        options.fake_bin = fakes;
        AgentProcess agent(options);
        agent_pid = agent.agent_pid();
        // The hosted VM's vsock folder is the agent's: the engine's listener lands where the agent connects.
        qvwin::GUID vm = qvwin::random_guid();
        std::filesystem::create_directories(host.path() / "vm" / qvwin::format_guid(vm));
        std::filesystem::create_directory_symlink(agent.vsock_dir(),
                                                  host.path() / "vm" / qvwin::format_guid(vm) / "vsock");
        auto opened = qvwin::open_raw_disk(dir + "/disk.img", false, false, false);
        ASSERT_TRUE(opened.has_value());
        std::shared_ptr<qvwin::RawDisk> disk = *opened;
        auto listening = qvwin::hvsock_listen(vm, qvwin::vsock_service_id(kPort));
        ASSERT_TRUE(listening.has_value());
        auto listener = std::make_shared<qvwin::HvSocket>(std::move(*listening));
        auto slot = std::make_shared<qvwin::NbdConnectionSlot>();
        auto log = qvwin::open_engine_log(host.path() / "data", false);
        std::thread server(qvwin::nbd_connection_thread, "Drive d1", listener, slot, disk, log);
        // Ends the export even when a step fails, so the server thread always joins.
        struct StopServer {
            std::thread& server;
            qvwin::HvSocket& listener;
            qvwin::NbdConnectionSlot& slot;
            ~StopServer() {
                listener.shutdown();
                {
                    std::lock_guard g(slot.lock);
                    if (slot.connection) slot.connection->shutdown();
                }
                if (server.joinable()) server.join();
            }
        } stop_server{server, *listener, *slot};

        GuestClient c = agent.connect();
        Reply attached = c.call(kAttachNbd, {{"port", std::to_string(kPort)}, {"size", std::to_string(disk->size)},
                                             {"read_only", "1"}});
        ASSERT_EQ(attached.status, 0u) << attached.message() << agent.log();
        EXPECT_EQ(attached.form()["path"], "/dev/nbd0");
        EXPECT_EQ(disk->size, static_cast<std::uint64_t>(kImageBytes));
        loop = loop_name_of(agent.dev_dir() + "/nbd0");
        ASSERT_EQ(loop.rfind("loop", 0), 0u) << loop;
        loop_seq = loop_sequence(loop);
        EXPECT_TRUE(nbd_fuse_mounted(agent_pid));

        ASSERT_EQ(c.call(kPrepare, {{"policy", "readonly"}, {"md", "0"}, {"lvm", "0"}, {"zfs", "0"}}).status, 0u);
        Reply probe = c.call(kProbe);
        ASSERT_EQ(probe.status, 0u) << probe.message();
        auto blocks = block_records(probe.records());
        ASSERT_EQ(blocks.count("nbd0"), 1u) << probe.body;
        EXPECT_EQ(blocks["nbd0"]["id_type"], "ext4");
        EXPECT_EQ(blocks["nbd0"]["id_label"], "served_ext");
        EXPECT_EQ(blocks["nbd0"]["ro"], "1");
        EXPECT_EQ(blocks["nbd0"]["size"], std::to_string(kImageBytes));

        auto reads = c.call(kReadTest, {{"device", "/dev/nbd0"}}).records();
        ASSERT_FALSE(reads.empty());
        EXPECT_EQ(reads.back()["samples"], "64");
        EXPECT_EQ(reads.back()["aborted"], "0");
        for (std::size_t i = 0; i + 1 < reads.size(); ++i) EXPECT_EQ(reads[i]["result"], "ok") << i;
        // The device's bytes, read through the agent's device node, are the image's.
        EXPECT_TRUE(read_file(agent.dev_dir() + "/nbd0") == image) << "served bytes differ from the image";

        EXPECT_EQ(c.call(kAttachNbd, {{"action", "detach"}, {"device", "/dev/nbd0"}}).message(), "detached /dev/nbd0");
        // The detach ends the engine's connection: its summary line shows nothing written.
        server.join();
        std::string engine_log = read_file((host.path() / "data" / "engine.log").string());
        EXPECT_NE(engine_log.find("] Drive d1: NBD ended after "), std::string::npos) << engine_log;
        EXPECT_NE(engine_log.find(", wrote 0 MiB in 0, "), std::string::npos) << engine_log;
        EXPECT_NE(engine_log.find(" 0 errors,"), std::string::npos) << engine_log;
        EXPECT_TRUE(wait_until([&] { return ::access((agent.dev_dir() + "/nbd0").c_str(), F_OK) != 0; }))
            << "/dev/nbd0 is still there";
        EXPECT_TRUE(wait_until([&] { return !nbd_fuse_mounted(agent_pid); })) << "the FUSE file is still mounted";
        EXPECT_TRUE(wait_until([&] { return !loop_bound(loop, loop_seq); })) << loop << " is still bound";
    }
    // The agent is reaped by whoever inherits it once its launcher is killed: wait for that.
    EXPECT_TRUE(wait_until([&] { return ::kill(agent_pid, 0) != 0 && errno == ESRCH; })) << "the agent is still running";
    EXPECT_EQ(sha256_of(dir + "/disk.img"), sha_before) << "served image changed";
    run_shell("rm -rf '" + dir + "' '" + fakes + "'");
}

}  // namespace
}  // namespace vellumd::testing
