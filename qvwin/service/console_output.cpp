#include "qvwin/service/console_output.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace qvwin {
namespace {

// Names set through set_current_thread_name; the kernel's default name is the program's.
thread_local std::optional<std::string> t_name;

}  // namespace

bool console_is_terminal(bool error_stream) {
    return ::isatty(error_stream ? STDERR_FILENO : STDOUT_FILENO) == 1;
}

void write_console_bytes(bool error_stream, std::string_view bytes) {
    int fd = error_stream ? STDERR_FILENO : STDOUT_FILENO;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void set_current_thread_name(std::string_view name) {
    t_name = std::string(name);
    // The kernel keeps at most 15 bytes; the full name stays in t_name.
    std::string shortened(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

std::optional<std::string> current_thread_name() { return t_name; }

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace qvwin
