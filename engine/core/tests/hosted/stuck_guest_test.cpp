// A rescue whose guest itself stops answering, its disk idle: the guest agent stopped, or every
// process of the VM stopped. Every pass-through request is answered 3305 within its bound with
// words naming the rescue VM, never before the bound, and as before once the guest goes on.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <random>

#include "engine/core/tests/hosted/rescue_engine.hpp"

namespace engine::testing {
namespace {
namespace stuck_guest {

using qvproto::GuestOp;

constexpr auto kBound = 2000ms;        // the engine's bound for a request without a time-out of its own
constexpr auto kReadTimeout = 1000ms;  // the time-out the reads below ask the guest for
constexpr auto kGuestGrace = 5s;       // what the engine leaves the guest beyond a read's time-out
constexpr auto kPingWait = 5s;         // how long the engine waits for the guest to answer a ping
constexpr auto kSlack = 8s;            // what a loaded machine may add to any bound

enum class Stuck { Agent, Vm };

struct StuckRow {
    std::string name;
    GuestOp op;
    qvproto::TextMap form;
    std::chrono::milliseconds bound;  // answered 3305 not before this, and within it and a ping's wait
    std::string once_going;           // what the reply holds once the guest goes on
};

class StuckGuest : public RescueEngine, public ::testing::WithParamInterface<Stuck> {
protected:
    const std::string target_ = "/run/kestrelvane/rescue/stuck";

    // The processes the row stops: the agent's, or every one that runs in the VM.
    std::vector<pid_t> to_stop() const {
        std::vector<pid_t> found;
        const bool agent_only = GetParam() == Stuck::Agent;
        processes_where([&](pid_t pid, const std::string&) {
            if (agent_only && file_text(fmt::format("/proc/{}/comm", pid)) != "vellumd\n") return false;
            if (runs_in_vm_of(pid, host_.path())) found.push_back(pid);
            return false;
        });
        return found;
    }
};

// Whatever happens in a test, the stopped processes go on before the requests are waited for.
struct GoesOnAtTheEnd {
    std::vector<pid_t> stopped;
    void go_on() {
        for (pid_t pid : stopped) ::kill(pid, SIGCONT);
        stopped.clear();
    }
    ~GoesOnAtTheEnd() { go_on(); }
};

TEST_P(StuckGuest, EveryRequestEndsWithinItsBoundNamingTheRescueVm) {
    SKIP_WITHOUT_RESCUES();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 8; ++i)
        files.emplace_back(fmt::format("d{}/f.bin", i), std::string(100'000, static_cast<char>('a' + i)));
    const auto image = make_source("stuck", files, 16);
    start_engine({fmt::format("KESTRELVANE_TEST_SILENT_DISK_MS={}", kBound.count())});
    auto app = connect();
    ASSERT_TRUE(start_rescue(app, image.string()).ok) << engine_log();
    ASSERT_TRUE(prepare_read_only(app, "r1"));
    ASSERT_TRUE(mount_source_read_only(app, "r1", target_).ok) << engine_log();
    auto path = [&](const std::string& rest) { return target_ + "/" + rest; };

    const std::string read_timeout = std::to_string(kReadTimeout.count());
    const auto read_bound = std::chrono::duration_cast<std::chrono::milliseconds>(kReadTimeout + kGuestGrace);
    std::vector<StuckRow> rows = {
        {"ping", GuestOp::ping, {}, kBound, "pong"},
        {"status", GuestOp::status, {}, kBound, "prepared="},
        {"listing", GuestOp::listDirectory, {{"path", path("d0")}}, kBound, "f.bin"},
        {"detailed listing", GuestOp::listDirectoryDetailed, {{"path", path("d1")}}, kBound, "f.bin"},
        {"item status", GuestOp::statItem, {{"path", path("d2/f.bin")}}, kBound, "100000"},
        {"read", GuestOp::readFile,
         {{"length", "4"}, {"offset", "0"}, {"path", path("d3/f.bin")}, {"timeout_ms", read_timeout}}, read_bound, "dddd"},
        // Work that may compute long in a guest that answers: cut because the guest answers no ping.
        {"hash", GuestOp::hashFile, {{"path", path("d4/f.bin")}, {"timeout_ms", read_timeout}}, read_bound, "digest="},
        {"storage probe", GuestOp::probeStorage, {}, kBound, "kind="},
    };
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    for (int n = 0; n < 4; ++n) {
        const int i = std::uniform_int_distribution(0, 7)(random);
        const std::string f = fmt::format("d{}/f.bin", i);
        switch (std::uniform_int_distribution(0, 2)(random)) {
        case 0: rows.push_back({"random listing " + f, GuestOp::listDirectory, {{"path", path(fmt::format("d{}", i))}}, kBound, "f.bin"}); break;
        case 1: rows.push_back({"random status " + f, GuestOp::statItem, {{"path", path(f)}}, kBound, "100000"}); break;
        default:
            rows.push_back({"random read " + f, GuestOp::readFile,
                            {{"length", "3"}, {"offset", std::to_string(std::uniform_int_distribution(0, 99'990)(random))},
                             {"path", path(f)}, {"timeout_ms", read_timeout}},
                            read_bound, std::string(3, static_cast<char>('a' + i))});
        }
    }

    GoesOnAtTheEnd stopped{to_stop()};
    ASSERT_FALSE(stopped.stopped.empty());
    for (pid_t pid : stopped.stopped) ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    const auto ask_all = [&](std::chrono::milliseconds limit) {
        return ask_all_at_once("r1", rows, limit, [&] { stopped.go_on(); });
    };

    const auto stuck = ask_all(kPingWait + kSlack);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& got = stuck[i];
        EXPECT_EQ(got.answer.code, 3305) << rows[i].name << ": " << got.answer.error;
        EXPECT_TRUE(got.answer.error.starts_with("the rescue VM does not answer: ")) << rows[i].name << ": " << got.answer.error;
        EXPECT_GE(got.took, rows[i].bound) << rows[i].name;
        EXPECT_LT(got.took, rows[i].bound + kPingWait + kSlack) << rows[i].name;
        std::printf("%s: answered %lld in %lld ms: %s\n", rows[i].name.c_str(), static_cast<long long>(got.answer.code),
                    static_cast<long long>(got.took.count()), got.answer.error.c_str());
    }

    // The guest goes on: the same requests are answered as before on the same rescue.
    stopped.go_on();
    const auto going = ask_all(30s);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(going[i].answer.ok) << rows[i].name << ": " << going[i].answer.error;
        EXPECT_NE(going[i].answer.guest_body().find(rows[i].once_going), std::string::npos)
            << rows[i].name << ": " << going[i].answer.guest_body().substr(0, 200);
    }
    EXPECT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(no_vm_left());
}

INSTANTIATE_TEST_SUITE_P(Stops, StuckGuest, ::testing::Values(Stuck::Agent, Stuck::Vm),
                         [](const auto& test) { return test.param == Stuck::Agent ? "AgentStopped" : "VmStopped"; });

}  // namespace stuck_guest
}  // namespace
}  // namespace engine::testing
