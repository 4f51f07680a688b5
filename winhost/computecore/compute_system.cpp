#include "winhost/computecore/compute_system.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "winhost/computecore/host_paths.hpp"
#include "winhost/computecore/vm_access_grants.hpp"

extern char** environ;

namespace computecore {
namespace {

namespace fs = std::filesystem;

// KESTRELVANE_VM=qemu runs the VM under QEMU on the kernel its document names; otherwise it is a
// hosted VM on this machine's kernel.
bool qemu_selected() {
    const char* kind = std::getenv("KESTRELVANE_VM");
    return kind != nullptr && std::string_view(kind) == "qemu";
}

fs::path launcher_path() {
    const char* name = qemu_selected() ? "kestrelvane-qemu-vm" : "kestrelvane-hosted-vm";
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&launcher_path), &info) == 0 || info.dli_fname == nullptr) return name;
    return fs::path(info.dli_fname).parent_path() / name;
}

// Moves an fd above the ones the launcher receives, so the dup2 actions cannot collide.
int high_fd(int fd) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return moved;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[512];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

void wait_for(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A launcher clears up after its VM within a few seconds. One that takes longer is stopped, or
// waits in the kernel (on a FUSE connection whose server died): it must not hold the stop, and
// with it this system's lock, for ever.
constexpr std::chrono::seconds kLauncherClearUpBound{20};
constexpr std::chrono::seconds kKilledLauncherBound{5};

// Whether the launcher ended (and was reaped) within `bound`.
bool ended_within(pid_t pid, std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void log_stop(const std::string& id, const std::string& text) {
    std::fprintf(stderr, "VM %s: %s\n", id.c_str(), text.c_str());
}

}  // namespace

ComputeSystem::~ComputeSystem() {
    std::lock_guard lock(mutex_);
    stop_locked();
}

std::expected<void, Failure> ComputeSystem::check_files() const {
    std::vector<std::string> files{config_.kernel_path, config_.initrd_path};
    for (const Plan9Share& share : config_.plan9_shares) files.push_back(share.path);
    for (const std::string& file : files) {
        std::error_code ec;
        if (!fs::exists(file, ec)) return std::unexpected(Failure{e_file_not_found, file + " was not found"});
        if (!has_vm_access(id_, file))
            return std::unexpected(Failure{e_accessdenied, "the virtual machine has no access to " + file});
    }
    return {};
}

std::expected<void, Failure> ComputeSystem::start() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Created) return std::unexpected(Failure{hcs_e_invalid_state, "the system was started before"});
    if (auto files = check_files(); !files) return files;

    std::string console;
    if (config_.com1_pipe) console = named_pipe_socket(*config_.com1_pipe)->string();
    std::vector<std::string> args{launcher_path().string(), "--vm-dir", vm_folder(id_).string(), "--initrd",
                                  config_.initrd_path,      "--cmdline", config_.kernel_cmdline, "--console",
                                  console,                  "--memory",  std::to_string(config_.memory_mb)};
    if (qemu_selected())
        args.insert(args.end(),
                    {"--kernel", config_.kernel_path, "--processors", std::to_string(config_.processors)});
    for (const Plan9Share& share : config_.plan9_shares) {
        args.insert(args.end(),
                    {"--share", share.name, share.path, share.read_only ? "ro" : "rw", std::to_string(share.port)});
        for (const std::string& file : share.read_only_files)
            args.insert(args.end(), {"--read-only-file", share.name, file});
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int status[2];
    int life[2];
    if (pipe2(status, O_CLOEXEC) != 0) return std::unexpected(Failure{e_fail, "pipe failed"});
    if (pipe2(life, O_CLOEXEC) != 0) {
        close(status[0]);
        close(status[1]);
        return std::unexpected(Failure{e_fail, "pipe failed"});
    }
    int status_write = high_fd(status[1]);
    int life_read = high_fd(life[0]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, status_write, 3);
    posix_spawn_file_actions_adddup2(&actions, life_read, 4);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(status_write);
    close(life_read);
    if (spawned != 0) {
        close(status[0]);
        close(life[1]);
        return std::unexpected(Failure{e_fail, "cannot run " + args[0] + ": " + std::strerror(spawned)});
    }

    std::string answer = read_all(status[0]);
    close(status[0]);
    if (answer != "ok\n") {
        close(life[1]);
        wait_for(pid);
        // One killed before it answered left its folder, and whatever its VM had by then.
        clear_left_vm_folder(vm_folder(id_).string());
        if (answer.empty()) answer = "the hosted VM launcher ended without an answer";
        while (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return std::unexpected(Failure{e_fail, answer});
    }
    launcher_ = pid;
    life_fd_ = life[1];
    watch_ = std::make_unique<LauncherWatch>(pid, vm_folder(id_).string());
    state_ = State::Running;
    return {};
}

void ComputeSystem::stop_locked() {
    if (state_ == State::Running) {
        // Closing the life pipe makes the launcher kill the VM's init and clear up after it.
        close(life_fd_);
        life_fd_ = -1;
        const pid_t launcher = std::exchange(launcher_, -1);
        if (!ended_within(launcher, kLauncherClearUpBound)) {
            log_stop(id_, "the launcher (pid " + std::to_string(launcher) + ") did not clear up within " +
                              std::to_string(kLauncherClearUpBound.count()) + " s of the stop; it was killed");
            ::kill(launcher, SIGKILL);
            if (!ended_within(launcher, kKilledLauncherBound)) {
                // It waits in the kernel: a folder whose launcher was sent a kill no longer counts
                // as held, so the watch (or the next start) aborts what it waits on and clears up.
                log_stop(id_, "the killed launcher (pid " + std::to_string(launcher) + ") did not end within " +
                                  std::to_string(kKilledLauncherBound.count()) +
                                  " s; it is left to its watch and the next start's clean-up");
                std::thread([launcher, watch = std::move(watch_)]() mutable {
                    wait_for(launcher);
                    watch.reset();
                }).detach();
            }
        }
    }
    watch_.reset();
    state_ = State::Stopped;
}

void ComputeSystem::notice_exit_locked() {
    if (state_ != State::Running) return;
    pid_t done = waitpid(launcher_, nullptr, WNOHANG);
    if (done == launcher_ || (done < 0 && errno == ECHILD)) {
        close(life_fd_);
        life_fd_ = -1;
        launcher_ = -1;
        // The VM counts as stopped once nothing of it is left.
        watch_.reset();
        state_ = State::Stopped;
    }
}

std::expected<void, Failure> ComputeSystem::terminate() {
    std::lock_guard lock(mutex_);
    notice_exit_locked();
    if (state_ == State::Stopped)
        return std::unexpected(Failure{hcs_e_system_already_stopped, "the system is already stopped"});
    stop_locked();
    return {};
}

std::string ComputeSystem::properties_document() {
    std::lock_guard lock(mutex_);
    notice_exit_locked();
    const char* state = state_ == State::Created ? "Created" : state_ == State::Running ? "Running" : "Stopped";
    nlohmann::json properties = {{"Id", id_},          {"SystemType", "VirtualMachine"}, {"Owner", config_.owner},
                                 {"RuntimeId", id_}, {"State", state}};
    return properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace computecore
