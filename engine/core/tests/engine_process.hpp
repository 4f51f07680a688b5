// Test support: the engine program as a child process in a private host root.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvwin/base/tests/temp_host_root.hpp"

// Runs a program as a child process and collects its exit code and everything it prints. A
// TempHost changes this process's environment and Child copies that environment when it spawns, so
// the TempHost must exist before the child is started. The child writes to a temporary file, which
// output() reads back; wait_for polls for the end and reaps the process, and run_to_end does both
// steps for a program that should finish by itself.
extern char** environ;

namespace engine::testing {

// A private host root that lists only the disks a test makes and has no Windows program folders.
class TempHost : public qvwin::testing::TempHostRoot {
public:
    // setenv and unsetenv are not safe beside threads that read the environment, so make the host
    // before starting any.
    TempHost() {
        ::setenv("KESTRELVANE_LISTED_DISKS_ONLY", "1", 1);
        ::unsetenv("ProgramData");
        ::unsetenv("ProgramW6432");
    }
};

struct Finished {
    // Stays -1 when no end was seen, as when run_to_end reaches its time limit.
    int exit_code = -1;
    std::string output;  // standard output and error together
};

// A started program; killed and reaped when dropped if it still runs.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment_extra = {}, const std::string& working_directory = {}) {
        char pattern[] = "/tmp/kv-engine-out-XXXXXX";
        // mkstemp writes the chosen name into pattern, so the path can be copied only after this
        // call. A file, unlike a pipe, never fills up and blocks a child that nobody is reading
        // from.
        int fd = ::mkstemp(pattern);
        output_path_ = pattern;
        std::vector<std::string> words{program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // argv points into the strings of words, so words must not grow or change from here until
        // the spawn.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_texts;
        for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
        env_texts.insert(env_texts.end(), environment_extra.begin(), environment_extra.end());
        std::vector<char*> envp;
        for (auto& e : env_texts) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both descriptors share one file offset, so output and errors land in the order written
        // and do not overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        posix_spawn_file_actions_adddup2(&actions, fd, 2);
        if (!working_directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
        // The program is taken as a path, with no search through PATH. After a failed start pid_
        // is -1, which keeps signal() and the destructor from touching any process.
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fd);
    }
    ~Child() {
        // SIGKILL cannot be caught, so the wait that follows ends soon and leaves no zombie
        // behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove(output_path_);
    }
    // A copy would kill the same process and remove the same file a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Nothing once the program has been reaped: kill(-1) would reach every process.
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    std::string output() const {
        std::ifstream in(output_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // None when it still runs after `limit`.
    std::optional<Finished> wait_for(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs. It comes before the deadline
            // check, so even a limit of zero looks once.
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // The system may give a reaped pid to another process, so it is forgotten before
                // anything could signal it.
                pid_ = -1;
                // An end by signal is reported as a shell does: SIGKILL, number 9, gives 137.
                return Finished{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output()};
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    pid_t pid_ = -1;
    std::filesystem::path output_path_;
};

inline Finished run_to_end(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment_extra = {}) {
    Child child(program, arguments, environment_extra);
    // On a timeout the result is -1 with empty output, and leaving the function kills the child.
    return child.wait_for(std::chrono::seconds(60)).value_or(Finished{});
}

}  // namespace engine::testing
