// What a results bench started outside itself goes with it on every way out: a normal end, a
// stop on a failure (qFatal aborts, so no destructor runs) and a signal. The engine is asked to
// end, which ends its rescue and VM, and is killed when it does not within a bound; its VM's
// launcher then clears up after the VM. The private host root goes once nothing is mounted there.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace results_bench {

namespace exit_cleanup {

inline std::atomic<pid_t> engine{-1};
// Programs that hold no VM (an app, a display server): killed at once, before the engine ends.
inline std::atomic<pid_t> others[4] = {-1, -1, -1, -1};
inline std::filesystem::path host;
inline QtMessageHandler previous_handler = nullptr;

// Async-signal-safe: a signal handler calls it too.
inline void end_others() {
    for (auto& other : others) {
        const pid_t pid = other.exchange(-1);
        if (pid <= 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Async-signal-safe: a signal handler calls it too.
inline void end_engine() {
    const pid_t pid = engine.exchange(-1);
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const timespec pause{0, 20'000'000};
    for (int i = 0; i < 1500; ++i) {  // 30 s for its rescue and VM to end
        if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
        ::nanosleep(&pause, nullptr);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

inline bool mounted_under(const std::filesystem::path& folder) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);)
        if (line.find(" " + folder.string()) != std::string::npos) return true;
    return false;
}

inline void remove_host() {
    if (host.empty() || mounted_under(host)) return;
    std::error_code ec;
    std::filesystem::remove_all(host, ec);
}

inline void on_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (previous_handler != nullptr) {
        previous_handler(type, context, text);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(text));
    }
    if (type != QtFatalMsg) return;
    end_others();
    end_engine();
    remove_host();
}

inline void on_signal(int number) {
    end_others();
    end_engine();
    ::signal(number, SIG_DFL);
    ::raise(number);
}

}  // namespace exit_cleanup

// Registers the bench's private host root (and, once started, its engine) for the clean-up on a
// failure or a signal; called before anything is made there.
inline void clean_up_on_any_exit(const std::filesystem::path& host) {
    exit_cleanup::host = host;
    exit_cleanup::previous_handler = qInstallMessageHandler(exit_cleanup::on_message);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) ::signal(number, exit_cleanup::on_signal);
}

inline void end_engine_on_any_exit(pid_t engine) { exit_cleanup::engine = engine; }
// For the normal end, which ends the engine itself.
inline void forget_engine() { exit_cleanup::engine = -1; }
// Another program started by the bench, killed on a failure or a signal; forgotten by the
// normal end, which ends it itself.
inline void kill_on_any_exit(pid_t pid) {
    for (auto& other : exit_cleanup::others) {
        pid_t free = -1;
        if (other.compare_exchange_strong(free, pid)) return;
    }
}
inline void forget_others() {
    for (auto& other : exit_cleanup::others) other = -1;
}

}  // namespace results_bench
