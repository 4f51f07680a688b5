/*
 * Holds a process at a chosen point by a file handshake: the file appears once the pid in it is
 * complete, and its removal lets the process go on.
 */
#include "winhost/computecore/hosted_vm/test_gate.hpp"

#ifdef KV_TEST_GATES
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#endif

namespace hosted_vm {

#ifdef KV_TEST_GATES
void hold_at_test_gate(const char* variable) {
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0') return;
    // Written whole under another name first, so the test never reads a part of it.
    const std::string staged = std::string(path) + ".part";
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string pid = std::to_string(::getpid()) + "\n";
    const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    ::close(fd);
    // The rename is what shows the file to the test; if any step up to it fails, the process goes
    // on without waiting.
    if (!written || ::rename(staged.c_str(), path) != 0) return;
    // A steady clock, so a change of the system time neither shortens nor extends the wait.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access(path, F_OK) == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
#else
void hold_at_test_gate(const char*) {}
#endif

}  // namespace hosted_vm
