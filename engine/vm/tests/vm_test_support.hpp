// Shared pieces of the VM tests: scoped environment, a private host root with the stand-in
// compute service loaded, and the check whether hosted VMs can run here.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qvwin/hcs_api.hpp"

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

}  // namespace kvtest
