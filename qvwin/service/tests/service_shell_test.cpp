/*
 * Tests the service shell against real processes by letting the test program play the service.
 * install records the program's own path with a flag and a mode, and the manager then starts it
 * again with them. In that second process a static initializer sees the flag, runs the dispatcher
 * and exits before any test begins. The tests in the first process start, query, control, stop and
 * kill it, each under a temporary host root. A last test covers the splitting of command lines.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "qvwin/service/command_line.hpp"
#include "qvwin/registry/registry.hpp"
#include "qvwin/service/service_shell.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTestServiceFlag = "--qvwin-test-service";

// Static initializers are not handed argv, so the arguments are read from /proc, where each one
// ends with a NUL byte.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

// The test program doubles as the service: started by the manager with the flag and a
// mode, it runs the dispatcher and never reaches the tests.
bool test_service_body(const std::string& mode, std::atomic<bool>& stop) {
    // "fail" ends at once with failure and "run" reports running and waits for the stop flag. Any
    // other mode, such as "starting", waits without a report and so stays in start pending.
    if (mode == "fail") return false;
    if (mode == "run") report_service_status(kServiceRunning, 0, 0);
    while (!stop.load()) std::this_thread::sleep_for(5ms);
    return true;
}

// Evaluated before main. In an ordinary test run the flag is absent, the value is false and the
// tests go on.
[[maybe_unused]] const bool g_ran_as_service = [] {
    auto args = own_arguments();
    if (args.size() < 3 || args[1] != kTestServiceFlag) return false;
    std::string mode = args[2];
    auto r = run_service_dispatcher("KvTest", [mode](std::atomic<bool>& stop) {
        return test_service_body(mode, stop);
    });
    // _Exit skips static destructors and the test main. Only the low byte of an error fits in an
    // exit code, so 1063 would end as 39.
    std::_Exit(r ? 0 : static_cast<int>(r.error() & 0xFF));
}();

// The quotes keep a program path with spaces in one piece. The mode is not quoted and must be a
// single word.
std::string own_command_line(const std::string& mode) {
    auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    return "\"" + exe + "\" " + kTestServiceFlag + " " + mode;
}

class ServiceShellTest : public ::testing::Test {
protected:
    // The host member is destroyed after this body has run, so the manager's records can still be
    // read here.
    ~ServiceShellTest() override {
        // A service a failed test left running is ended by its pid.
        for (const char* name : {"KvTest", "KvOther"}) {
            auto p = scm_service_process(name);
            if (p && *p) ::kill((*p)->pid, SIGKILL);
        }
    }
    void install(const std::string& name, const std::string& mode) {
        auto failed = install_service(name, "Kestrelvane test", "A test service", own_command_line(mode));
        ASSERT_TRUE(failed);
        EXPECT_TRUE(failed->empty());
    }
    // Returns the last state seen, even after the 10 s have run out, so a failed comparison shows
    // where the service got stuck. A query error counts as no state.
    std::optional<std::uint32_t> wait_state(const std::string& name, std::uint32_t want) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        std::optional<std::uint32_t> state;
        while (std::chrono::steady_clock::now() < deadline) {
            state = query_service_state(name).value_or(std::nullopt);
            if (state == want) break;
            std::this_thread::sleep_for(10ms);
        }
        return state;
    }
    testing::TempHostRoot host;
};

TEST(ServiceDispatcher, FailsOutsideTheServiceManager) {
    testing::TempHostRoot host;
    ::unsetenv(kServiceControlEnv);
    bool ran = false;
    // The assignment is also the return value, so a body that did run would report success and
    // leave a trace in ran.
    auto r = run_service_dispatcher("KvTest", [&](std::atomic<bool>&) { return ran = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kErrorFailedServiceControllerConnect);
    EXPECT_FALSE(ran);
    report_service_status(kServiceRunning, 0, 0);  // in a console: nothing happens
    EXPECT_FALSE(std::filesystem::exists(host.path() / "run"));
}

TEST_F(ServiceShellTest, StartQueryAndStop) {
    install("KvTest", "run");
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\KvTest";
    EXPECT_EQ(read_hklm_text(key, "Start"), "3");
    EXPECT_EQ(read_hklm_text(key, "PreshutdownTimeout"), "60000");
    EXPECT_EQ(query_service_state("KvTest").value(), kServiceStopped);

    ASSERT_TRUE(start_service("KvTest"));
    EXPECT_EQ(wait_state("KvTest", kServiceRunning), kServiceRunning);
    EXPECT_EQ(scm_query_status("KvTest")->controls_accepted, 0x101u);
    EXPECT_TRUE(start_service("KvTest"));  // already running counts as started
    EXPECT_EQ(scm_control_service("KvTest", kServiceControlInterrogate).value(), 0u);
    // The control itself is delivered, so the call succeeds and 120 arrives as the handler's
    // answer, not as an error.
    EXPECT_EQ(scm_control_service("KvTest", 128).value(), kErrorCallNotImplemented);
    // Taken while the service runs, because the check after the stop needs its pid and start time.
    auto process = scm_service_process("KvTest").value();
    ASSERT_TRUE(process);

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_service_and_wait("KvTest", 10'000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(query_service_state("KvTest").value(), kServiceStopped);
    // A successful end leaves just the defaults: state stopped, no accepted controls, and zero for
    // exit codes, check point and wait hint.
    EXPECT_EQ(scm_query_status("KvTest").value(), ServiceStatus{});
    EXPECT_FALSE(process_alive(*process));
}

TEST_F(ServiceShellTest, StopWhileStartingAndFailingBodies) {
    install("KvTest", "starting");
    ASSERT_TRUE(start_service("KvTest"));
    // This body never reports running, so a stop is tried on a service that is still starting.
    EXPECT_EQ(query_service_state("KvTest").value(), kServiceStartPending);
    EXPECT_EQ(scm_control_service("KvTest", kServiceControlStop).value(), 0u);
    // The body ends as soon as it sees the flag, so stop pending may already be over.
    auto status = scm_query_status("KvTest").value();
    if (status.state == kServiceStopPending) {
        EXPECT_EQ(status.wait_hint, 30'000u);
        EXPECT_EQ(status.check_point, 1u);
    }
    EXPECT_EQ(wait_state("KvTest", kServiceStopped), kServiceStopped);

    install("KvOther", "fail");
    ASSERT_TRUE(start_service("KvOther"));
    EXPECT_EQ(wait_state("KvOther", kServiceStopped), kServiceStopped);
    auto failed = scm_query_status("KvOther").value();
    // The body's false became exit code 1, which is reported as 1066 with the 1 in the service's
    // own field.
    EXPECT_EQ(failed.win32_exit_code, kErrorServiceSpecificError);
    EXPECT_EQ(failed.service_exit_code, 1u);
}

TEST_F(ServiceShellTest, AKilledServiceCountsAsStopped) {
    install("KvTest", "run");
    ASSERT_TRUE(start_service("KvTest"));
    EXPECT_EQ(wait_state("KvTest", kServiceRunning), kServiceRunning);
    auto process = scm_service_process("KvTest").value();
    ASSERT_TRUE(process);
    ::kill(process->pid, SIGKILL);
    // SIGKILL leaves the service no chance to report, so stopped can only come from the manager
    // noticing that the process has ended.
    EXPECT_EQ(wait_state("KvTest", kServiceStopped), kServiceStopped);
    EXPECT_TRUE(stop_service_and_wait("KvTest", 1000));
    // It starts again.
    ASSERT_TRUE(start_service("KvTest"));
    EXPECT_EQ(wait_state("KvTest", kServiceRunning), kServiceRunning);
    ASSERT_TRUE(stop_service_and_wait("KvTest", 10'000));
}

TEST_F(ServiceShellTest, SettingsAndMissingServices) {
    // Stopping or deleting a missing service succeeds and querying it gives no state, while
    // starting it or setting its access list gives 1060.
    EXPECT_TRUE(stop_service_and_wait("KvMissing", 1000));
    EXPECT_EQ(start_service("KvMissing").error(), kErrorServiceDoesNotExist);
    EXPECT_EQ(query_service_state("KvMissing").value(), std::nullopt);
    EXPECT_TRUE(delete_service("KvMissing"));
    EXPECT_EQ(set_service_start("KvMissing", true).value(), false);
    EXPECT_EQ(set_service_dacl("KvMissing", "D:").error(), kErrorServiceDoesNotExist);

    install("KvTest", "run");
    EXPECT_EQ(set_service_start("KvTest", false).value(), true);
    // Disabling wrote start type 4, which the manager refuses to start with 1058.
    EXPECT_EQ(start_service("KvTest").error(), kErrorServiceDisabled);
    const std::string sddl =
        "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLORPRC;;;IU)";
    EXPECT_TRUE(set_service_dacl("KvTest", sddl));

    // Installing again switches to on-demand start and updates path and display name.
    auto again = install_service("KvTest", "Renamed", "d", "/nonexistent/engine service");
    ASSERT_TRUE(again);
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\KvTest";
    EXPECT_EQ(read_hklm_text(key, "Start"), "3");
    EXPECT_EQ(read_hklm_text(key, "DisplayName"), "Renamed");
    EXPECT_EQ(read_hklm_text(key, "ImagePath"), "/nonexistent/engine service");
    // The second installation does not write Security, so the list set before it must still be
    // there.
    EXPECT_EQ(read_hklm_text(key, "Security"), sddl);
    // The program does not exist, so the start itself fails and the service stays stopped.
    EXPECT_EQ(start_service("KvTest").error(), kErrorFileNotFound);
    EXPECT_EQ(query_service_state("KvTest").value(), kServiceStopped);

    EXPECT_TRUE(delete_service("KvTest"));
    EXPECT_EQ(query_service_state("KvTest").value(), std::nullopt);
}

TEST(CommandLine, SplitsAsProgramsSeeIt) {
    using W = std::vector<std::string>;
    // Backslashes that do not stand before a quote are kept as they are, so the path survives
    // whole.
    EXPECT_EQ(split_command_line("\"C:\\Program Files\\K\\e.exe\" service --rescue"),
              (W{"C:\\Program Files\\K\\e.exe", "service", "--rescue"}));
    // Three backslashes and a quote give one backslash and a literal quote. Two backslashes and a
    // quote give one backslash and open a quoted part, so e\\"f g" becomes one argument. Four
    // quotes in a row give a single literal quote.
    EXPECT_EQ(split_command_line("  /bin/x a\\\\\\\"b \"c d\" e\\\\\"f g\" \"\"\"\""),
              (W{"/bin/x", "a\\\"b", "c d", "e\\f g", "\""}));
    EXPECT_EQ(split_command_line("C:\\dir\\x.exe"), (W{"C:\\dir\\x.exe"}));
    EXPECT_TRUE(split_command_line("   ").empty());
}

}  // namespace
}  // namespace qvwin
