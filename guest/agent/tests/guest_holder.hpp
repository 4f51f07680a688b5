// A process that keeps a folder of the guest agent busy: it joins the agent's PID and mount
// namespaces and sleeps there with that folder as its working directory until it leaves. The
// constructor returns once the sleeper holds the folder under its own name: the pipe's last
// writer closes when the sleeper's exec succeeds (or when it fails).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vellumd::testing {

class Holder {
public:
    Holder(pid_t agent, const std::string& folder) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(ready[1]);
            char byte;
            while (pid_ > 0) {
                const ssize_t got = ::read(ready[0], &byte, 1);
                if (got == 0 || (got < 0 && errno != EINTR)) break;
            }
            ::close(ready[0]);
            return;
        }
        ::close(ready[0]);
        std::string ns = "/proc/" + std::to_string(agent) + "/ns/";
        int pid_ns = ::open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
        int mount_ns = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (pid_ns < 0 || mount_ns < 0 || ::setns(pid_ns, CLONE_NEWPID) != 0 || ::setns(mount_ns, CLONE_NEWNS) != 0) {
            ::_exit(127);
        }
        pid_t sleeper = ::fork();
        if (sleeper == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::chdir(folder.c_str()) != 0) ::_exit(127);
            ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        ::waitpid(sleeper, nullptr, 0);
        ::_exit(0);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { leave(); }
    void leave() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace vellumd::testing
