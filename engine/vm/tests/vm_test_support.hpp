// Shared pieces of the VM tests: scoped environment, a private host root with the stand-in
// compute service loaded, the check whether hosted VMs can run here, and a fixture that
// starts VMs running the scripted guest agent. Test programs that include it define the
// KV_* paths of the stand-in compute service and the scripted guest.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/vm/console_capture.hpp"
#include "engine/vm/guest_images.hpp"
#include "engine/vm/utility_vm.hpp"
#include "qvwin/service/engine_log.hpp"
#include "qvwin/compute/hcs_api.hpp"

namespace kvtest {

class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Empty when hosted VMs can run, else why not.
inline std::string why_vms_cannot_run() {
    if (geteuid() != 0) return "needs root";
    pid_t child = fork();
    if (child == 0)
        _exit(unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS | CLONE_NEWIPC) == 0 ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "needs unshare of mount, PID, UTS and IPC namespaces";
    if (std::system("command -v cpio >/dev/null && command -v gzip >/dev/null") != 0)
        return "needs cpio and gzip";
    return "";
}

inline std::string new_vm_id() {
    static int counter = 0;
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-4000-8000-00000000e7e0",
                  static_cast<unsigned>(getpid()), ++counter);
    return text;
}

// The folder of a guest image (vmlinux placeholder and initrd) whose agent is the scripted
// guest, told what to answer; made under `root`, named by `tag`.
inline std::filesystem::path make_scripted_guest_image(const std::filesystem::path& root, const std::string& tag,
                                                       const std::string& scenario) {
    namespace fs = std::filesystem;
    const fs::path stage = root / ("stage" + tag);
    const fs::path folder = root / ("guest" + tag);
    fs::create_directories(stage);
    fs::create_directories(folder);
    fs::copy_file(KV_SCRIPTED_GUEST_INIT, stage / "init");
    fs::permissions(stage / "init", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::copy_file(KV_SCRIPTED_GUEST, stage / "scripted-guest");
    std::ofstream(stage / "scenario") << scenario;
    std::ofstream(folder / "vmlinux") << "hosted VM: no kernel\n";
    const std::string command =
        fmt::format("sh '{}' '{}' '{}'", KV_MAKE_INITRD, stage.string(), (folder / "initrd.cpio.gz").string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return folder;
}

// Every test gets its own simulated Windows host.
class HostRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv-enginevm-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        host_ = pattern;
        host_env_.emplace("KESTRELVANE_HOST_ROOT", host_.string());
        lib_env_.emplace("KESTRELVANE_WINHOST_LIB_DIR", KV_COMPUTECORE_DIR);
        auto loaded = qvwin::load_hcs();
        ASSERT_TRUE(loaded) << loaded.error();
        hcs_ = *loaded;
    }
    void TearDown() override {
        lib_env_.reset();
        host_env_.reset();
        std::error_code ec;
        std::filesystem::remove_all(host_, ec);
    }
    const std::shared_ptr<const qvwin::HcsApi>& hcs() const { return hcs_; }

    std::filesystem::path host_;
    std::optional<ScopedEnv> host_env_;
    std::optional<ScopedEnv> lib_env_;
    std::shared_ptr<const qvwin::HcsApi> hcs_;
};

// Stops a started VM also when the test fails half-way.
struct RunningVm {
    std::shared_ptr<engine::UtilityVm> vm;
    ~RunningVm() {
        if (vm) engine::stop_utility_vm(*vm);
    }
};

// A host root with an engine log, where VMs run the scripted guest agent.
class ScriptedVmTest : public HostRootTest {
  protected:
    void SetUp() override {
        HostRootTest::SetUp();
        log_ = qvwin::open_engine_log(data_folder(), false);
    }
    // The console threads read this test's environment: they must end before it changes.
    void TearDown() override {
        using namespace std::chrono_literals;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (engine::console_threads_running() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(engine::console_threads_running(), 0u) << "a console thread still runs";
        HostRootTest::TearDown();
    }

    std::filesystem::path data_folder() const { return host_ / "ProgramData" / "Kestrelvane"; }
    std::filesystem::path console_log() const { return data_folder() / "guest-console.log"; }

    // A guest image of the scripted agent, told what to answer.
    engine::GuestImages scripted_images(const std::string& scenario) {
        const std::filesystem::path folder =
            make_scripted_guest_image(host_, fmt::format("{}", ++images_made_), scenario);
        ScopedEnv dir("KESTRELVANE_ENGINE_GUEST_DIR", folder.string());
        auto images = engine::find_guest_images(host_);
        EXPECT_TRUE(images) << images.error();
        return images.value_or(engine::GuestImages{});
    }

    engine::VmStartOptions disk_engine_options() const {
        using namespace std::chrono_literals;
        engine::VmStartOptions options;
        options.console_log = console_log();
        options.policy = "readwrite";
        options.guest_deadline = 10s;
        return options;
    }

    // No VM folder is left under the host root.
    void expect_no_vm_left() const {
        namespace fs = std::filesystem;
        using namespace std::chrono_literals;
        std::error_code ec;
        const fs::path vms = host_ / "vm";
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (fs::exists(vms) && !fs::is_empty(vms, ec) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(!fs::exists(vms) || fs::is_empty(vms, ec))
            << "a VM folder is left under " << vms;
    }

    std::shared_ptr<qvwin::EngineLog> log_;
    int images_made_ = 0;
};

#define SKIP_WITHOUT_HOSTED_VMS() \
    if (auto why = kvtest::why_vms_cannot_run(); !why.empty()) GTEST_SKIP() << why

}  // namespace kvtest
