// A loop device of the machine whose backing file stopped answering (another program's FUSE disk, a
// VM killed at the wrong moment) holds up no rescue: the engine asks each loop device with a bound
// while it finds which one holds an image, says so in its log, and answers hello throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "engine/core/tests/hosted/gated_folder.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"

namespace engine::testing {
namespace {

// A read-only loop device on a file of the gated folder; the gate opens before the device goes, so
// that detaching it never waits on the folder.
class LoopOnGate {
public:
    LoopOnGate(GatedFolder& gate, const fs::path& file) : gate_(gate) {
        device_ = shell_output("timeout 20 losetup -f --show -r '" + file.string() + "' 2>/dev/null");
        while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    }
    ~LoopOnGate() {
        gate_.open();
        if (!device_.empty()) std::system(("timeout 20 losetup -d '" + device_ + "'").c_str());
    }
    const std::string& device() const { return device_; }

private:
    GatedFolder& gate_;
    std::string device_;
};

class StalledLoop : public RescueEngine {};

TEST_F(StalledLoop, ADeviceWhoseFileStopsAnsweringHoldsUpNoRescueAndNoHello) {
    SKIP_WITHOUT_RESCUES();
    const auto elsewhere = make_source("elsewhere", {{"a.txt", "a"}}, 8);
    const auto wanted = make_source("wanted", {{"b.txt", "b"}}, 8);
    GatedFolder gate(host_.path() / "gate", elsewhere);
    ASSERT_TRUE(gate.ok());
    LoopOnGate loop(gate, gate.path("other.img"));
    ASSERT_FALSE(loop.device().empty()) << "losetup failed";
    start_engine();

    gate.shut();
    auto app = connect();
    std::atomic<bool> done{false};
    auto asking = std::async(std::launch::async, [&] {
        auto conn = connect();
        auto slowest = 0ms;
        while (!done.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            if (ask(conn, app_request("hello")).code != 0) return std::chrono::milliseconds::max();
            slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - t0));
            std::this_thread::sleep_for(100ms);
        }
        return slowest;
    });
    auto starting = std::async(std::launch::async, [&] { return start_rescue(app, wanted.string()); });
    // Hang detection only: a hosted rescue starts in a few seconds.
    const bool started_in_time = starting.wait_for(90s) == std::future_status::ready;
    done = true;
    const bool hello_in_time = asking.wait_for(30s) == std::future_status::ready;
    if (!started_in_time || !hello_in_time) {
        gate.open();
        ADD_FAILURE() << "the engine waited on the stalled loop device " << loop.device() << "\n" << engine_log();
        return;
    }
    const auto started = starting.get();
    EXPECT_TRUE(started.ok) << started.error << "\n" << engine_log();
    EXPECT_LT(asking.get(), 5s) << "hello waited behind the stalled loop device";
    // Its file lies on another file system than the wanted image: the device is never asked.
    EXPECT_EQ(engine_log().find(fmt::format("/dev/{} did not answer within", fs::path(loop.device()).filename().string())),
              std::string::npos)
        << engine_log();
    gate.open();
    EXPECT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
}

}  // namespace
}  // namespace engine::testing
