// Shutdown and the maintenance loop against real hosted VMs and real disk claims: every VM
// they end is terminated and every claim they give back can be taken again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/core/engine_state.hpp"
#include "engine/core/event_channel.hpp"
#include "engine/core/maintenance.hpp"
#include "engine/core/shutdown.hpp"
#include "engine/vm/tests/vm_test_support.hpp"
#include "qvwin/disks/disk_claims.hpp"
#include "qvwin/disks/named_event.hpp"
#include "qvwin/registry/registry.hpp"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts an engine state together in the test process, hangs scripted VMs and claimed image files on
// it by hand, then calls engine_shutdown or engine_maintenance directly and looks at what is left.
// start_vm and add_rescue fill the state; the VMs, claims, events and engine.log are checked
// afterwards. Both calls run to their end before the checks, so events_of can drain the events
// without waiting. Claims are taken in this name, and a different holder takes them again later.
const qvwin::ClaimHolder kRescueApp{"rescue", "app.one", "App One"};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "kind reason id" of every event the watcher has got so far.
std::vector<std::string> events_of(EventReceiver& receiver) {
    std::vector<std::string> seen;
    for (;;) {
        // With no time to wait, this takes only what is queued and uses it up: a second call
        // returns just the events since the first.
        auto [status, event] = receiver.receive_for(0ms);
        if (status != ReceiveStatus::Event) return seen;
        std::string id;
        // An event with neither record keeps an empty id, and an absent reason is empty too, so
        // engineStopping comes out with two trailing spaces.
        for (const char* member : {"drive", "rescue"})
            if (const auto* record = qvproto::object_get(event, member)) id = qvproto::get_text_or_empty(*record, "id");
        seen.push_back(fmt::format("{} {} {}", qvproto::get_text_or_empty(event, "kind"),
                                   qvproto::get_text_or_empty(event, "reason"), id));
    }
}

class EngineVmRelease : public kvtest::ScriptedVmTest {
protected:
    void SetUp() override {
        kvtest::ScriptedVmTest::SetUp();
        engine_ = engine_core_new(false, log_, data_folder(), host_, false);
        auto [sender, receiver] = event_channel();
        add_watcher(*engine_, std::move(sender), 0u);
        receiver_.emplace(std::move(receiver));
    }
    void TearDown() override {
        // The VMs and claims go before the host root does, also when a test failed half-way.
        engine_.reset();
        // started_ also holds VMs that a test has already seen stop, so this runs on running and
        // ended VMs alike.
        for (auto& vm : started_) stop_utility_vm(*vm);
        receiver_.reset();
        kvtest::ScriptedVmTest::TearDown();
    }

    // A failed start is recorded and gives null, since a function with a result cannot use ASSERT;
    // callers assert on the pointer before they use it.
    std::shared_ptr<UtilityVm> start_vm(const std::string& scenario, const std::string& console_name) {
        VmStartOptions options = disk_engine_options();
        options.console_log = data_folder() / console_name;
        auto started = start_utility_vm(hcs(), scripted_images(scenario), options, log_);
        EXPECT_TRUE(started) << started.error().message;
        if (!started) return nullptr;
        started_.push_back(*started);
        return *started;
    }

    // A claim on a fresh image file, the way a rescue holds one per source.
    qvwin::DiskClaim claim_image(const std::string& name) {
        const fs::path image = host_ / "images" / name;
        fs::create_directories(image.parent_path());
        std::ofstream(image) << std::string(4096, '\0');
        // Ids are kept in the order of claiming: index 0 belongs to the first rescue added.
        claim_ids_.push_back(qvwin::claim_id(image.string()));
        auto claimed = qvwin::create_claim(claim_ids_.back(), kRescueApp);
        EXPECT_TRUE(std::holds_alternative<qvwin::DiskClaim>(claimed));
        return std::get<qvwin::DiskClaim>(std::move(claimed));
    }

    // The key and the event are gone, and another engine may claim the disk at once.
    void expect_claims_released() {
        for (const auto& id : claim_ids_) {
            EXPECT_FALSE(qvwin::read_hklm_text(fmt::format("{}\\{}", qvwin::kDiskClaimsKey, id), "Engine")) << id;
            EXPECT_FALSE(qvwin::probe_named_event(fmt::format("Global\\KestrelvaneDisk-{}", id))) << id;
            auto again = qvwin::create_claim(id, qvwin::ClaimHolder{"disk", "app.two", "App Two"});
            EXPECT_TRUE(std::holds_alternative<qvwin::DiskClaim>(again)) << id;
        }
    }

    // Enters a session straight into the engine's map, without a start request. With a null vm the
    // rescue still gets a claim, on an image named after its id (r1 gives r1.img).
    void add_rescue(const std::string& id, std::shared_ptr<UtilityVm> vm) {
        RescueSession& rescue = engine_->drives.rescues[id];
        rescue.record.id = id;
        rescue.record.state = "ready";
        rescue.vm = std::move(vm);
        rescue.claims.push_back(claim_image(id + ".img"));
    }

    // Looks every 50 ms for up to 10 s and also returns when that time is over, so callers must
    // check vm_is_running themselves.
    static void wait_until_stopped(UtilityVm& vm) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (vm_is_running(vm) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    }

    std::string engine_log() const { return read_text(data_folder() / "engine.log"); }

    std::shared_ptr<EngineState> engine_;
    std::optional<EventReceiver> receiver_;
    // A second reference to each VM: when the engine drops its own, the test can still ask whether
    // the VM runs, and TearDown can stop it.
    std::vector<std::shared_ptr<UtilityVm>> started_;
    std::vector<std::string> claim_ids_;
};

TEST_F(EngineVmRelease, ShutdownStopsTheDrivesVmAndEndsRescuesWithTheirVmsAndClaims) {
    SKIP_WITHOUT_HOSTED_VMS();
    auto drives_vm = start_vm("api_version=2\n", "guest-console.log");
    auto rescue_vm = start_vm("api_version=2\n", "guest-console-r1.log");
    ASSERT_TRUE(drives_vm && rescue_vm);
    engine_->drives.vm = drives_vm;
    add_rescue("r1", rescue_vm);
    // A rescue that ends before its VM was set still gives back its claim.
    add_rescue("r2", nullptr);
    ASSERT_TRUE(vm_is_running(*drives_vm) && vm_is_running(*rescue_vm));
    // Shows that the claim is held before the shutdown; otherwise the release check could pass
    // with nothing ever claimed.
    EXPECT_TRUE(qvwin::read_claim(claim_ids_[0]) == kRescueApp);

    engine_shutdown(*engine_);

    EXPECT_FALSE(vm_is_running(*drives_vm));
    EXPECT_FALSE(vm_is_running(*rescue_vm));
    EXPECT_FALSE(engine_->drives.vm);
    EXPECT_TRUE(engine_->drives.rescues.empty());
    expect_no_vm_left();
    expect_claims_released();
    // Order matters: the stop is announced first, then each rescue is changed and removed, r1
    // before r2. The drives VM ends without an event of its own.
    EXPECT_EQ(events_of(*receiver_),
              (std::vector<std::string>{"engineStopping  ", "rescueChanged  r1", "rescueRemoved engineStopped r1",
                                        "rescueChanged  r2", "rescueRemoved engineStopped r2"}));
    const std::string log = engine_log();
    EXPECT_NE(log.find("Engine stopped"), std::string::npos) << log;
}

TEST_F(EngineVmRelease, MaintenanceStopsTheDrivesVmOnlyAfterTwoIdleMinutesAndWithoutACommandRunning) {
    SKIP_WITHOUT_HOSTED_VMS();
    auto vm = start_vm("api_version=2\n", "guest-console.log");
    ASSERT_TRUE(vm);
    engine_->drives.vm = vm;

    // One second short of the two minutes, so this pass must leave the VM alone.
    engine_->drives.last_served = Clock::now() - 119s;
    engine_maintenance(*engine_);
    EXPECT_EQ(engine_->drives.vm, vm);

    // A command holds the operations lock: the idle VM waits for a later pass.
    engine_->drives.last_served = Clock::now() - 121s;
    std::promise<void> locked, release;
    std::thread command([&] {
        auto operations = engine_->operations_lock.lock();
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    // This has to return while the lock is taken: release is set only after it, so a pass that
    // waited for the lock would hang the test.
    engine_maintenance(*engine_);
    release.set_value();
    command.join();
    EXPECT_EQ(engine_->drives.vm, vm);
    EXPECT_TRUE(vm_is_running(*vm));

    // last_served is still at least 121 s old and the lock is free, so the same idle VM is now
    // stopped.
    engine_maintenance(*engine_);
    EXPECT_FALSE(engine_->drives.vm);
    EXPECT_FALSE(vm_is_running(*vm));
    expect_no_vm_left();
    const std::string log = engine_log();
    EXPECT_NE(log.find("No drives served for 2 minutes: stopping the engine VM"), std::string::npos) << log;
    EXPECT_TRUE(events_of(*receiver_).empty());
}

TEST_F(EngineVmRelease, MaintenanceDropsTheDrivesOfAVmThatStoppedAndEndsARescueWhoseVmStopped) {
    SKIP_WITHOUT_HOSTED_VMS();
    auto drives_vm = start_vm("api_version=2\nexit_after_status=1\n", "guest-console.log");
    auto rescue_vm = start_vm("api_version=2\nexit_after_status=1\n", "guest-console-r1.log");
    ASSERT_TRUE(drives_vm && rescue_vm);
    engine_->drives.vm = drives_vm;
    // operator[] makes the entries; an id is enough here, as the pass has only to drop them and
    // name them in its events.
    for (const char* id : {"d1", "d2"}) engine_->drives.drives[id].record.id = id;
    add_rescue("r1", rescue_vm);
    wait_until_stopped(*drives_vm);
    wait_until_stopped(*rescue_vm);
    // The wait may have timed out, and the pass must find both VMs already ended for this test to
    // mean anything.
    ASSERT_FALSE(vm_is_running(*drives_vm));
    ASSERT_FALSE(vm_is_running(*rescue_vm));
    const auto before = Clock::now();

    engine_maintenance(*engine_);

    EXPECT_FALSE(engine_->drives.vm);
    EXPECT_TRUE(engine_->drives.drives.empty());
    // Dropping the drives starts the idle time afresh, so last_served is no earlier than the start
    // of this pass.
    EXPECT_GE(engine_->drives.last_served, before);
    EXPECT_TRUE(engine_->drives.rescues.empty());
    expect_no_vm_left();
    expect_claims_released();
    // The rescue's events precede the drives', and its reason is engineStopped although the engine
    // runs on. driveRemoved carries no reason, hence its two spaces.
    EXPECT_EQ(events_of(*receiver_),
              (std::vector<std::string>{"rescueChanged  r1", "rescueRemoved engineStopped r1", "driveRemoved  d1",
                                        "driveRemoved  d2"}));
    const std::string log = engine_log();
    EXPECT_NE(log.find("r1: the rescue VM stopped unexpectedly"), std::string::npos) << log;
    EXPECT_NE(log.find("The engine VM stopped unexpectedly; dropping its drives"), std::string::npos) << log;
}

}  // namespace
}  // namespace engine
