// A compute system: a hosted VM run by the `kestrelvane-hosted-vm` launcher, which lives beside
// this library. The launcher holds the VM for as long as the write end of its life pipe is open
// here, so the VM also ends when this process does; a launcher that is killed is cleared up after
// here.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "winhost/computecore/launcher_watch.hpp"
#include "winhost/computecore/hresults.hpp"
#include "winhost/computecore/vm_document.hpp"

namespace computecore {

class ComputeSystem {
public:
    ComputeSystem(std::string id, VmConfig config) : id_(std::move(id)), config_(std::move(config)) {}
    ComputeSystem(const ComputeSystem&) = delete;
    ComputeSystem& operator=(const ComputeSystem&) = delete;
    ~ComputeSystem();

    const std::string& id() const { return id_; }
    const VmConfig& config() const { return config_; }

    std::expected<void, Failure> start();
    // Ends the VM and waits until its processes, mounts and devices are gone.
    std::expected<void, Failure> terminate();
    // {"Id", "SystemType", "Owner", "RuntimeId", "State"}; the runtime id is the id itself,
    // since Hyper-V sockets here are addressed by the VM id.
    std::string properties_document();

private:
    enum class State { Created, Running, Stopped };
    std::expected<void, Failure> check_files() const;
    void stop_locked();
    void notice_exit_locked();

    const std::string id_;
    const VmConfig config_;
    std::mutex mutex_;
    State state_ = State::Created;
    pid_t launcher_ = -1;
    int life_fd_ = -1;
    std::unique_ptr<LauncherWatch> watch_;
};

}  // namespace computecore
