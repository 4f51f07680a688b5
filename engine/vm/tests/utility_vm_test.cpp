// The utility VM's life cycle against the stand-in compute service: real hosted VMs running
// either a scripted guest agent or the project's own guest image.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/vm/console_capture.hpp"
#include "engine/vm/guest_images.hpp"
#include "engine/vm/tests/vm_test_support.hpp"
#include "engine/vm/utility_vm.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/compute/virtualization_problem.hpp"
#include "qvwin/service/service_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvproto::GuestOp;

// A file that cannot be opened gives an empty string, so callers can poll a log before it exists.
// Binary mode keeps the NUL bytes that process_with replaces.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls until the file holds `needle`; the text at that time.
std::string wait_for_text(const fs::path& path, const std::string& needle,
                          std::chrono::seconds limit = 10s) {
    // On a time-out the last text read is returned all the same, so the caller's own expectation
    // fails and prints it.
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string text = read_text(path);
    while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        text = read_text(path);
    }
    return text;
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int occurrences(const std::string& text, const std::string& needle) {
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// The body steers the scripted guest: "wrong-id" makes it reply with the request id plus 1000,
// other texts get a normal "pong".
qvproto::GuestMessage ping(std::string body = "") {
    return qvproto::new_guest_request(static_cast<std::uint16_t>(GuestOp::ping),
                                      qvproto::Bytes(body.begin(), body.end()));
}

std::string body_text(const qvproto::GuestMessage& message) {
    return std::string(message.body.begin(), message.body.end());
}

using kvtest::RunningVm;

// Adds the engine log to the base fixture, and the closing checks shared by the two tests that
// boot a real image to the end.
class VmLifeCycle : public kvtest::ScriptedVmTest {
  protected:
    std::string engine_log() const { return read_text(data_folder() / "engine.log"); }
    // A VM of a real guest image: its agent speaks the current version and answers, and the VM
    // stops without leaving its folder.
    void expect_answers_and_stops(engine::UtilityVm& vm) {
        // The field was filled during the start, so it says nothing about the connection now; the
        // ping that follows does.
        EXPECT_EQ(qvproto::text_map_get(vm.status_fields, "api_version"), "2");
        auto pong = engine::vm_guest_request(vm, ping());
        EXPECT_TRUE(pong) << pong.error().to_string();
        engine::stop_utility_vm(vm);
        expect_no_vm_left();
    }
};

TEST_F(VmLifeCycle, StartsServesRequestsAndStops) {
    SKIP_WITHOUT_HOSTED_VMS();
    engine::GuestImages images = scripted_images("api_version=2\n");
    // The folder has to exist first: an ofstream does not create it and would fail without a word,
    // and the check for the old console text would then prove nothing.
    fs::create_directories(data_folder());
    std::ofstream(console_log()) << "console of the previous VM\n";

    auto started = engine::start_utility_vm(hcs(), images, disk_engine_options(), log_);
    ASSERT_TRUE(started) << started.error().message;
    RunningVm running{*started};
    engine::UtilityVm& vm = *running.vm;

    // The grants are recorded in order, kernel before initrd. The refused-grant test relies on the
    // same order.
    EXPECT_EQ(vm.granted,
              (std::vector<std::string>{images.kernel.string(), images.initrd.string()}));
    // The id is the runtime GUID in text form, which is why the log line expected below names
    // vm.id as the runtime.
    EXPECT_EQ(qvwin::format_guid(vm.runtime_id), vm.id);
    EXPECT_EQ(qvproto::text_map_get(vm.status_fields, "api_version"), "2");
    EXPECT_EQ(qvproto::text_map_get(vm.status_fields, "max_body"), "1064960");
    const std::string log = engine_log();
    EXPECT_NE(log.find(fmt::format("VM {} started in ", vm.id)), std::string::npos) << log;
    // The processor count depends on the machine that runs the test, so it is computed by the
    // engine's own rule: a host with 8 logical processors gives 4.
    EXPECT_NE(log.find(fmt::format(" s (runtime {}, 1536 MB, {} CPUs)", vm.id,
                                   engine::vm_processor_count(qvwin::logical_processor_count()))),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("LinuxVellum connected after "), std::string::npos) << log;

    // The console is copied as the guest writes it, into a new log.
    const std::string console = wait_for_text(console_log(), "request 2 flags 0 body \n");
    // The start must have emptied the log: had it appended, the line written before the start
    // would still be here.
    EXPECT_EQ(console.find("previous VM"), std::string::npos) << console;
    // One search text for two lines proves the order as well: the storage settings go out first,
    // and the request with the empty body follows with no other console line between them.
    EXPECT_NE(console.find("scripted guest: request 3 flags 1 body lvm=0&policy=readwrite&zfs=0\n"
                           "scripted guest: request 2 flags 0 body \n"),
              std::string::npos)
        << console;

    // This request travels on vm.guest, the connection that the start left open.
    auto pong = engine::vm_guest_request(vm, ping());
    ASSERT_TRUE(pong) << pong.error().to_string();
    EXPECT_EQ(body_text(*pong), "pong");

    // A reply for another request leaves the stream out of step: the connection goes, and
    // the next request opens a new one.
    auto wrong = engine::vm_guest_request(vm, ping("wrong-id"));
    // The frame itself is well formed and just its id differs, so this failure comes from the id
    // check and not from a short read or a time-out.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, qvproto::GuestError::Kind::Connection);
    EXPECT_FALSE(vm.guest.is_open());
    auto again = engine::vm_guest_request(vm, ping());
    // The scripted guest serves each connection on its own thread, so it can accept the new one
    // whatever became of the old.
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(body_text(*again), "pong");

    // A connection apart from vm.guest, owned by the caller. Both are open at the same time here,
    // and a ping on this one leaves the VM's own stream alone.
    auto own = engine::open_guest_connection(vm);
    ASSERT_TRUE(own) << own.error();
    auto own_pong = own->exchange(ping());
    ASSERT_TRUE(own_pong) << own_pong.error().to_string();
    EXPECT_EQ(body_text(*own_pong), "pong");

    EXPECT_TRUE(engine::vm_is_running(vm));
    engine::stop_utility_vm(vm);
    EXPECT_FALSE(engine::vm_is_running(vm));
    expect_no_vm_left();
}

TEST_F(VmLifeCycle, RescueVmWithAShareStartsOnAnOlderSchema) {
    SKIP_WITHOUT_HOSTED_VMS();
    kvtest::ScopedEnv older_host("KESTRELVANE_HCS_TEST_HIGHEST_SCHEMA", "2.0");
    // Version 3 shows that 2 is a minimum and not the one version accepted.
    engine::GuestImages images = scripted_images("api_version=3\n");
    const fs::path results = host_ / "results" / "r1";
    // The share is granted to the VM like the images, and a grant on a missing path fails the
    // start, so the folder is made beforehand.
    fs::create_directories(results);
    engine::VmStartOptions options = disk_engine_options();
    // This VM writes to a console log of its own, so the wait below has to read
    // options.console_log and not the fixture's default.
    options.console_log = data_folder() / "guest-console-r1.log";
    options.policy = "readonly";
    options.host_share = engine::HostShare{results, false};

    auto started = engine::start_utility_vm(hcs(), images, options, log_);
    ASSERT_TRUE(started) << started.error().message;
    RunningVm running{*started};
    // The share comes after the kernel and the initrd in the list of grants, hence the last entry.
    EXPECT_EQ(running.vm->granted.back(), results.string());
    // Falling back to schema 2.0 is no failure: the log line is kept for a creation that was
    // refused altogether.
    EXPECT_EQ(engine_log().find("HcsCreateComputeSystem failed"), std::string::npos)
        << engine_log();
    // The guest reports its requests in order, so once request 2 is in the file the line of
    // request 3 is there too.
    const std::string console = wait_for_text(options.console_log, "request 2 ");
    EXPECT_NE(console.find("request 3 flags 1 body lvm=0&policy=readonly&zfs=0\n"),
              std::string::npos)
        << console;
    engine::stop_utility_vm(*running.vm);
    expect_no_vm_left();
}

// The scenarios break the handshake at successive points: the storage preparation, the status
// request, the version it reports and, last, the connection itself.
TEST_F(VmLifeCycle, AGuestThatFailsTheHandshakeIsStoppedAgain) {
    SKIP_WITHOUT_HOSTED_VMS();
    struct Case {
        std::string scenario;
        std::string error;  // a prefix of the start error
    };
    // The empty scenario leaves api_version out and "2x" is not a number; both are read as
    // protocol 1, which is refused although the status request itself succeeded.
    const Case cases[] = {
        {"prepare_status=5\nprepare_message=disk on fire\napi_version=2\n",
         "prepareStorage failed: guest error 5: disk on fire"},
        // Words alone decide nothing: a failed preparation stops the VM whatever it says.
        {"prepare_status=19\nprepare_message=vgscan: No devices listed in conf file\napi_version=2\n",
         "prepareStorage failed: guest error 19: vgscan: No devices listed in conf file"},
        {"status_status=22\napi_version=2\n", "status failed: guest error 22: status refused"},
        {"", "the guest does not serve several drives (protocol 1)"},
        {"api_version=2x\n", "the guest does not serve several drives (protocol 1)"},
        {"listen=0\n", "LinuxVellum did not answer: "},
    };
    for (const Case& c : cases) {
        engine::VmStartOptions options = disk_engine_options();
        // The guest with listen=0 is retried until this deadline, so one second keeps that case
        // well inside the 10 s allowed below.
        options.guest_deadline = 1s;
        const auto t0 = std::chrono::steady_clock::now();
        auto started = engine::start_utility_vm(hcs(), scripted_images(c.scenario), options, log_);
        ASSERT_FALSE(started) << c.scenario;
        RunningVm unexpected{nullptr};
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // prefix test: 0 means the message begins with the text, npos that it does not.
        EXPECT_EQ(started.error().message.rfind(c.error, 0), 0u) << started.error().message;
        // A problem code stands for trouble with the host's virtualization; a guest that
        // misbehaves must not set one.
        EXPECT_FALSE(started.error().problem);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << c.scenario;
        // Checked inside the loop, so each failed start has to clean up before the next one
        // begins.
        expect_no_vm_left();
    }
}

// A guest that dies before its agent answers fails the start at once, not at the deadline, and
// the log keeps what its console said last.
TEST_F(VmLifeCycle, AGuestThatDiesFailsTheStartAtOnceWithItsConsoleInTheLog) {
    SKIP_WITHOUT_HOSTED_VMS();
    engine::VmStartOptions options = disk_engine_options();
    // The distance between this deadline and the 10 s limit is the proof: a start that merely
    // waited for the guest would take 60 s.
    options.guest_deadline = 60s;
    const auto t0 = std::chrono::steady_clock::now();
    auto started = engine::start_utility_vm(
        hcs(), scripted_images("die=Kernel panic - not syncing: test\n"), options, log_);
    ASSERT_FALSE(started);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // The message begins as it does for a guest that does not listen; the log is what tells a dead
    // guest from a silent one.
    EXPECT_EQ(started.error().message.rfind("LinuxVellum did not answer: ", 0), 0u)
        << started.error().message;
    const std::string log = engine_log();
    EXPECT_NE(log.find("stopped before LinuxVellum answered"), std::string::npos) << log;
    // The prefix "scripted guest: " is the guest's own, put before each line it says; "  console:
    // " is what the engine's log adds.
    EXPECT_NE(log.find("  console: scripted guest: Kernel panic - not syncing: test"),
              std::string::npos)
        << log;
    expect_no_vm_left();
}

TEST_F(VmLifeCycle, APlusSignedVersionIsAcceptedAndAVmThatEndsIsSeen) {
    SKIP_WITHOUT_HOSTED_VMS();
    // The guest sends its status reply before it exits, so the start succeeds and the VM ends
    // shortly after.
    auto images = scripted_images("api_version=+2\nexit_after_status=1\n");
    auto started = engine::start_utility_vm(hcs(), images, disk_engine_options(), log_);
    ASSERT_TRUE(started) << started.error().message;
    RunningVm running{*started};
    EXPECT_EQ(engine::guest_api_version(running.vm->status_fields), 2u);
    // The guest ends by itself: the state query reports the VM stopped.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The end of the VM is not tied to the return of the start, so the state is polled for up to
    // 10 s.
    while (engine::vm_is_running(*running.vm) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(engine::vm_is_running(*running.vm));
    // Zero shows that the VM was found stopped by queries that worked, and not given up after
    // queries that failed.
    EXPECT_EQ(running.vm->failed_queries.load(), 0u);
    // Stopping is still required, and has to work, for a VM that has already ended by itself.
    engine::stop_utility_vm(*running.vm);
    expect_no_vm_left();
}

TEST_F(VmLifeCycle, TheProjectGuestImageStarts) {
    SKIP_WITHOUT_HOSTED_VMS();
    // While this is set, find_guest_images ignores the folder passed to it, so host_ below has no
    // effect on the result.
    kvtest::ScopedEnv dir("KESTRELVANE_ENGINE_GUEST_DIR", KV_GUEST_IMAGE_DIR);
    auto images = engine::find_guest_images(host_);
    ASSERT_TRUE(images) << images.error();
    auto started = engine::start_utility_vm(hcs(), *images, disk_engine_options(), log_);
    // An agent without prepareStorage is a reason to skip; a start that fails with another text
    // goes on to the assertion below.
    if (!started &&
        started.error().message.find("not available in this agent build") != std::string::npos)
        GTEST_SKIP() << "this guest agent does not serve prepareStorage yet: "
                     << started.error().message;
    ASSERT_TRUE(started) << started.error().message << "\n" << read_text(console_log());
    RunningVm running{*started};
    expect_answers_and_stops(*running.vm);
}

// The same programs on a kernel of their own: the image built from Debian's kernel, under QEMU.
TEST_F(VmLifeCycle, TheRealVmStartsUnderQemu) {
    SKIP_WITHOUT_HOSTED_VMS();
    // The shell returns zero when the program is found, so a nonzero result means that it is
    // missing.
    if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "QEMU is not installed";
    // The two literals are joined at compile time, so the macro has to be a string literal. Just
    // the kernel is looked for here: an image folder without its initrd fails the test at
    // find_guest_images instead of skipping it.
    if (!std::filesystem::exists(KV_GUEST_IMAGE_DIR "-qemu/vmlinux"))
        GTEST_SKIP() << "the QEMU image was not built (the build could not download Debian's kernel package)";
    kvtest::ScopedEnv vm("KESTRELVANE_VM", "qemu");
    kvtest::ScopedEnv dir("KESTRELVANE_ENGINE_GUEST_DIR", KV_GUEST_IMAGE_DIR "-qemu");
    auto images = engine::find_guest_images(host_);
    ASSERT_TRUE(images) << images.error();
    engine::VmStartOptions options = disk_engine_options();
    // Software emulation: the kernel, its modules and the agent take their time to come up.
    options.guest_deadline = std::chrono::seconds(120);
    auto started = engine::start_utility_vm(hcs(), *images, options, log_);
    ASSERT_TRUE(started) << started.error().message << "\n" << read_text(console_log());
    RunningVm running{*started};
    expect_answers_and_stops(*running.vm);
    // Other tests run VMs of the same image at the same time: only this host root's count.
    const std::string qemu_here = "pgrep -f '[q]emu-system-x86_64.*" + (host_ / "vm").string() + "/' >/dev/null";
    // pgrep exits with nonzero when nothing matches, so that is the good result. The brackets in
    // "[q]emu" still match "qemu" but keep the pattern from matching the command line of the shell
    // that carries it.
    EXPECT_NE(std::system(qemu_here.c_str()), 0) << "QEMU outlived its VM";
}

// The pid of a live process whose command line holds both texts; -1 when there is none.
pid_t process_with(const std::string& program, const std::string& text) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders in /proc have names made of digits; entries such as "self" or "meminfo"
        // are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this read; its text is then empty and matches
        // nothing.
        std::string command = read_text(entry.path() / "cmdline");
        // The arguments are separated by NUL bytes; as spaces they let a search text run across
        // two of them.
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(program) != std::string::npos && command.find(text) != std::string::npos)
            return std::stoi(name);
    }
    return -1;
}

// A QEMU launcher killed while its guest boots: the start fails at once, and the folder it left
// (relay, monitor, ports) goes as soon as the compute system sees the launcher end.
TEST_F(VmLifeCycle, AKilledQemuLauncherFailsTheStartAtOnceAndLeavesNothing) {
    SKIP_WITHOUT_HOSTED_VMS();
    if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "QEMU is not installed";
    kvtest::ScopedEnv vm("KESTRELVANE_VM", "qemu");
    kvtest::ScopedEnv dir("KESTRELVANE_ENGINE_GUEST_DIR", KV_GUEST_IMAGE_DIR "-qemu");
    auto images = engine::find_guest_images(host_);
    ASSERT_TRUE(images) << images.error();
    engine::VmStartOptions options = disk_engine_options();
    options.guest_deadline = 120s;
    // The start blocks until the guest answers, so it runs on a second thread while this one kills
    // the launcher. The lambda refers to images and options; the future is declared after them,
    // and its destructor waits for the task, so they outlive it even when an assertion leaves the
    // test early.
    auto starting = std::async(std::launch::async, [&] {
        return engine::start_utility_vm(hcs(), *images, options, log_);
    });
    pid_t launcher = -1;
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Both conditions are needed: the pid to kill, and the log line that says the VM was started,
    // so the kill hits a booting guest and not the creation. The folder in the search text keeps
    // launchers of tests under other host roots out.
    while ((launcher < 0 || engine_log().find(" started in ") == std::string::npos) &&
           std::chrono::steady_clock::now() < until) {
        launcher = process_with("kestrelvane-qemu-vm", (host_ / "vm").string() + "/");
        std::this_thread::sleep_for(20ms);
    }
    // This has to be an assertion that ends the test: kill with -1, the value for no process
    // found, would signal every process that the test is permitted to signal.
    ASSERT_GT(launcher, 0);
    ASSERT_EQ(::kill(launcher, SIGKILL), 0);
    // The time runs from the kill, since the wait before it may already have taken up to 60 s.
    const auto killed = std::chrono::steady_clock::now();
    auto started = starting.get();
    ASSERT_FALSE(started);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
    expect_no_vm_left();
}

// Creation failures happen before any VM runs: no root needed.
class VmCreationRefused : public VmLifeCycle {
  protected:
    // One byte is enough, as nothing boots these files. They do have to exist for the grants that
    // follow a creation that succeeds.
    engine::GuestImages placeholder_images() {
        fs::create_directories(host_ / "guest");
        std::ofstream(host_ / "guest" / "vmlinux") << "x";
        std::ofstream(host_ / "guest" / "initrd.cpio.gz") << "x";
        return {host_ / "guest" / "vmlinux", host_ / "guest" / "initrd.cpio.gz"};
    }
    // Records the Hyper-V compute service; its program starts (or fails) at once.
    void record_compute_service(const std::string& command_line) {
        // A failed assertion leaves just this helper; the test that called it runs on.
        ASSERT_TRUE(
            qvwin::scm_create_service("vmcompute", "Hyper-V Host Compute Service", command_line));
    }
    // Cuts the first failure line from its fixed text up to the line break, without what the
    // logger puts before it. With no such line the result is empty; with no line break yet, the
    // rest of the log.
    std::string failed_line() const {
        const std::string log = engine_log();
        const auto at = log.find("HcsCreateComputeSystem failed: ");
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }
};

TEST_F(VmCreationRefused, AnOrdinaryRefusalNamesBothAttempts) {
    // The value is used for both attempts, so the message lists schema 2.1 first and then 2.0,
    // separated by " | ".
    kvtest::ScopedEnv refused("KESTRELVANE_HCS_TEST_CREATE_HRESULT", "0x80004005");
    auto started =
        engine::start_utility_vm(hcs(), placeholder_images(), disk_engine_options(), log_);
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().problem);
    EXPECT_EQ(started.error().message.rfind(
                  "HcsCreateComputeSystem failed: schema 2.1: HRESULT 0x80004005", 0),
              0u)
        << started.error().message;
    EXPECT_NE(started.error().message.find(" | schema 2.0: HRESULT 0x80004005"), std::string::npos)
        << started.error().message;
    // The caller and the log get the same wording.
    EXPECT_NE(failed_line().find(started.error().message), std::string::npos) << engine_log();
    // This code is not one that makes the engine try the compute service, so the log must not
    // mention it.
    EXPECT_EQ(engine_log().find("vmcompute"), std::string::npos) << engine_log();
}

TEST_F(VmCreationRefused, APlatformThatIsOffGivesItsUserText) {
    kvtest::ScopedEnv off("KESTRELVANE_HCS_TEST_CREATE_HRESULT", "0x80370102");
    auto started =
        engine::start_utility_vm(hcs(), placeholder_images(), disk_engine_options(), log_);
    ASSERT_FALSE(started);
    // An assertion, because the next line dereferences the optional.
    ASSERT_TRUE(started.error().problem);
    EXPECT_EQ(*started.error().problem, qvwin::VirtualizationProblemCode::vmpOff);
    EXPECT_EQ(started.error().message.rfind("需要开启 Windows 的“虚拟机平台”功能", 0), 0u)
        << started.error().message;
    // The user text takes the place of the technical one in the error, so the two HRESULTs, one
    // for each schema, are looked for in the log.
    EXPECT_EQ(occurrences(failed_line(), "HRESULT 0x80370102"), 2) << engine_log();
    EXPECT_EQ(engine_log().find("attempting to start vmcompute"), std::string::npos)
        << engine_log();
}

TEST_F(VmCreationRefused, AVirtualizationErrorStartsTheComputeServiceOnce) {
    kvtest::ScopedEnv refused("KESTRELVANE_HCS_TEST_CREATE_HRESULT", "0x80370108");
    struct Case {
        const char* what;
        std::string service;  // the recorded service's command line
        bool starts;
    };
    // The shell command strips "/control" from the variable's value and creates "connected" in the
    // folder that remains, here run/services/vmcompute. The last check of the loop looks for that
    // file to learn whether the service ran.
    const Case cases[] = {
        {"service fails to start", "/bin/false", false},
        // Counts as started once it reports to the manager, even when it ends right after.
        {"service starts",
         R"(/bin/sh -c "touch \"${KESTRELVANE_SERVICE_CONTROL%/control}/connected\"")", true},
    };
    for (const Case& c : cases) {
        (void)qvwin::scm_delete_service("vmcompute");
        // Both cases use the same service name, so the earlier record is deleted first; on the
        // first pass there may be none, and that result is ignored.
        record_compute_service(c.service);
        // Emptying the log makes the counts below belong to one case; otherwise the second would
        // also count the lines of the first.
        std::ofstream(data_folder() / "engine.log", std::ios::trunc).flush();
        auto started =
            engine::start_utility_vm(hcs(), placeholder_images(), disk_engine_options(), log_);
        // The start fails even when the service came up, because the variable goes on refusing the
        // creation.
        ASSERT_FALSE(started) << c.what;
        EXPECT_FALSE(started.error().problem) << c.what;
        const std::string log = engine_log();
        // One attempt to start the service for the whole start, although two schemas are tried.
        EXPECT_EQ(occurrences(log,
                              "HcsCreateComputeSystem returned 0x80370108; attempting to start "
                              "vmcompute service"),
                  1)
            << c.what << "\n"
            << log;
        // The logged line may go on after the message, so it is cut to the message's length before
        // the two are compared.
        EXPECT_EQ(started.error().message, failed_line().substr(0, started.error().message.size()))
            << c.what;
        // "schema 2." matches 2.1 and 2.0 alike, so two hits mean one entry for each, with none
        // added by the retry.
        EXPECT_EQ(occurrences(failed_line(), "schema 2."), 2) << c.what << "\n" << log;
        EXPECT_EQ(fs::exists(host_ / "run" / "services" / "vmcompute" / "connected"), c.starts)
            << c.what;
    }
}

TEST_F(VmCreationRefused, ARefusedGrantUndoesTheCreatedSystem) {
    engine::GuestImages images = placeholder_images();
    // The path stays in images while its file goes, so the creation and the kernel's grant succeed
    // and the initrd's grant fails, which leaves a created system to undo.
    fs::remove(images.initrd);
    auto started = engine::start_utility_vm(hcs(), images, disk_engine_options(), log_);
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().problem);
    EXPECT_EQ(started.error().message,
              fmt::format("granting the VM access to {0} failed: HRESULT 0x80070002 "
                          "HcsGrantVmAccess({0})",
                          images.initrd.string()));
    expect_no_vm_left();
}

TEST(VmStartRules, ProcessorCountsFollowTheHost) {
    // Small hosts give what they have and larger ones are capped: 3 stays 3, while 8 and 64 become
    // 4. A count of 0 gives 2, so the VM is not left without processors.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 2}, {1, 1}, {3, 3},
                                                             {4, 4}, {8, 4}, {64, 4}};
    for (auto [host, vm] : cases) EXPECT_EQ(engine::vm_processor_count(host), vm) << host;
}

TEST(VmStartRules, GuestProtocolVersionIsReadStrictly) {
    // One leading plus and then digits are accepted; a minus, a second sign, a space or trailing
    // letters make the version 1. The last two rows mark the 32-bit limit: 4294967295 is kept, and
    // one more overflows and gives 1.
    const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
        {std::nullopt, 1}, {"", 1},    {"+", 1},          {"-", 1},
        {"2", 2},          {"+2", 2},  {"2x", 1},         {"-2", 1},
        {" 2", 1},         {"++2", 1}, {"4294967296", 1}, {"4294967295", 4294967295u},
    };
    for (const auto& [text, version] : cases) {
        qvproto::TextMap fields{{"max_body", "1064960"}};
        // A missing field and an empty one are separate cases, so nullopt adds no entry while ""
        // adds an empty one.
        if (text) fields["api_version"] = *text;
        EXPECT_EQ(engine::guest_api_version(fields), version) << text.value_or("(missing)");
    }
}

}  // namespace
