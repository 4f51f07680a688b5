/*
 * Runs the process as a service and wraps the manager calls that install, start, stop and remove
 * one. run_service_dispatcher stores the body in the shared Registration, opens the control socket
 * and starts a second thread that takes the body out and runs it. Meanwhile the calling thread
 * answers controls until that thread signals its end through a pipe. A stop control raises the
 * atomic flag the body watches, and status reports go to the run folder registered by service
 * main. The operations in the second half turn expected manager errors, such as a missing service,
 * into ordinary results.
 */
#include "qvwin/service/service_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "qvproto/try.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/streams/unix_socket.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace fs = std::filesystem;

namespace {

// What the dispatcher was given and what the manager handed out; fields only are copied,
// taken or stored under the lock, the body never runs under it.
struct Registration {
    std::mutex lock;
    std::string name;
    // Filled by run_service_dispatcher and moved out by service_main.
    std::optional<ServiceBody> body;
    // The run folder that reports are written to. It is set from the start of service main until
    // the dispatcher returns, and report_service_status does nothing while it is empty.
    std::optional<fs::path> status_handle;
};

// Built on the first call, so it is ready even when the dispatcher is entered from a static
// initializer, as the service test program does.
Registration& registration() {
    static Registration r;
    return r;
}

std::atomic<bool> g_stop_flag{false};

// Runs on the dispatcher's thread, not on the service main thread. The result goes back to the
// caller as the answer: a stop gives 0, while an unlisted code such as 128 gives 120.
std::uint32_t control_handler(std::uint32_t control) {
    switch (control) {
    case kServiceControlStop:
    case kServiceControlShutdown:
    case kServiceControlPreshutdown:
        g_stop_flag.store(true);
        report_service_status(kServiceStopPending, kServiceStartWaitHintMs, 0);
        return 0;
    case kServiceControlInterrogate:
        return 0;
    default:
        return kErrorCallNotImplemented;
    }
}

void service_main(const fs::path& status_handle, std::promise<void>& handler_registered) {
    std::optional<ServiceBody> body;
    {
        std::lock_guard g(registration().lock);
        body = std::move(registration().body);
        registration().body.reset();
        registration().status_handle = status_handle;
    }
    // Releases the dispatcher to serve controls. The status handle must be stored before this, or
    // a stop answered right away would find nowhere to report stop pending.
    handler_registered.set_value();
    report_service_status(kServiceStartPending, kServiceStartWaitHintMs, 0);
    // A missing or empty body counts as success. A body that returns false is reported with exit
    // code 1.
    bool ok = body && *body ? (*body)(g_stop_flag) : true;
    report_service_status(kServiceStopped, 0, ok ? 0 : 1);
}

// One control code per connection, answered with the handler's result.
void answer_control(int listen_fd) {
    auto accepted = accept_unix(listen_fd);
    if (!accepted) return;
    Fd conn(*accepted);
    // Controls are answered one at a time on the polling thread, so a client that connects and
    // sends nothing may hold it for about a second only.
    timeval tv{1, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint32_t control = 0;
    // A code cut short by a timeout or a closed connection gets no answer.
    if (::recv(conn.get(), &control, sizeof control, MSG_WAITALL) != sizeof control) return;
    std::uint32_t answer = control_handler(control);
    (void)::send(conn.get(), &answer, sizeof answer, MSG_NOSIGNAL);
}

// The manager's side of the dispatcher: serves controls until service main has ended.
std::expected<void, std::uint32_t> start_service_ctrl_dispatcher() {
    const char* control = std::getenv(kServiceControlEnv);
    if (control == nullptr || *control == '\0') return std::unexpected(kErrorFailedServiceControllerConnect);
    fs::path control_path(control);
    auto fd = listen_unix(control_path, 0600, 8);
    if (!fd) return std::unexpected(kErrorFailedServiceControllerConnect);
    ListeningSocket listening(*fd, control_path);
    // Marked only once the socket listens, so a manager that sees the mark can already connect.
    // The socket's parent folder is the service's run folder.
    if (!mark_dispatcher_connected(control_path.parent_path()))
        return std::unexpected(kErrorFailedServiceControllerConnect);
    // The poll below waits without a time limit, so the service main thread needs this pipe to
    // wake it when the body has ended.
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) return std::unexpected(win_error_from_errno(errno));
    Fd done_read(done[0]);
    Fd done_write(done[1]);
    // Controls wait in the socket's backlog until the handler is registered.
    std::promise<void> handler_registered;
    auto registered = handler_registered.get_future();
    std::thread main([&] {
        service_main(control_path.parent_path(), handler_registered);
        char b = 1;
        [[maybe_unused]] ssize_t n = ::write(done_write.get(), &b, 1);
    });
    registered.wait();
    for (;;) {
        pollfd p[2] = {{listening.fd(), POLLIN, 0}, {done_read.get(), POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The end of service main is looked at before the socket, so a control that arrives
        // together with it is left unanswered.
        if (n < 0 || (p[1].revents & POLLIN) != 0) break;
        if ((p[0].revents & POLLIN) != 0) answer_control(listening.fd());
    }
    // The thread uses the promise, the path and the pipe by reference, so it must have ended
    // before they go out of scope.
    main.join();
    std::lock_guard g(registration().lock);
    registration().status_handle.reset();
    return {};
}

}  // namespace

std::atomic<bool>& service_stop_flag() { return g_stop_flag; }

// Controls are accepted only in the running state, and the check point is 1 only in the pending
// ones. Exit code 1 becomes win32_exit_code 1066 with service_exit_code 1; exit code 0 leaves both
// at 0.
ServiceStatus service_status_for(std::uint32_t state, std::uint32_t wait_hint_ms,
                                 std::uint32_t exit_code) {
    ServiceStatus s;
    s.state = state;
    s.controls_accepted = state == kServiceRunning ? kServiceAcceptStopAndPreshutdown : 0;
    s.win32_exit_code = exit_code != 0 ? kErrorServiceSpecificError : 0;
    s.service_exit_code = exit_code;
    s.check_point = (state == kServiceStartPending || state == kServiceStopPending) ? 1 : 0;
    s.wait_hint = wait_hint_ms;
    return s;
}

void report_service_status(std::uint32_t state, std::uint32_t wait_hint_ms, std::uint32_t exit_code) {
    // Held during the write as well, so reports from the two threads follow one another and the
    // handle cannot be reset midway.
    std::lock_guard g(registration().lock);
    if (!registration().status_handle) return;
    (void)write_service_status(*registration().status_handle,
                               service_status_for(state, wait_hint_ms, exit_code));
}

// Blocks the calling thread until the body has returned. When the control variable is unset it
// returns 1063 without calling the body.
std::expected<void, std::uint32_t> run_service_dispatcher(std::string_view name, ServiceBody body) {
    {
        std::lock_guard g(registration().lock);
        registration().name = std::string(name);
        registration().body = std::move(body);
    }
    return start_service_ctrl_dispatcher();
}

// True when the start type was written ("3" enabled, "4" disabled), false when the service is not
// recorded; other errors are passed on.
std::expected<bool, std::uint32_t> set_service_start(std::string_view name, bool enabled) {
    auto set = scm_set_setting(name, "Start",
                               std::to_string(enabled ? kServiceDemandStart : kServiceDisabled));
    if (set) return true;
    if (set.error() == kErrorServiceDoesNotExist) return false;
    return std::unexpected(set.error());
}

// Unlike set_service_start, a missing service comes back as error 1060 here. The text is stored
// without being parsed.
std::expected<void, std::uint32_t> set_service_dacl(std::string_view name, std::string_view sddl) {
    return scm_set_setting(name, "Security", sddl);
}

std::expected<void, qvproto::IoError> stop_service_and_wait(std::string_view name,
                                                            std::uint32_t timeout_ms) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto exists = scm_check_service(name);
    if (!exists) {
        if (exists.error() == kErrorServiceDoesNotExist) return {};
        return std::unexpected(win_error(exists.error()));
    }
    // Asked before the stop is sent, because a stopped service no longer has a process to ask for.
    auto process = scm_service_process(name);
    (void)scm_control_service(name, kServiceControlStop);
    for (;;) {
        auto status = scm_query_status(name);
        if (!status || status->state == kServiceStopped) break;
        if (Clock::now() >= deadline)
            return std::unexpected(qvproto::IoError{qvproto::IoErrorKind::TimedOut, 0,
                                                    "the service did not stop"});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (process && *process) {
        // The service reports stopped while its process is still finishing, so the process gets
        // the remaining time but at least 5 s. With a 10 s timeout and a stop seen after 7 s, 3 s
        // remain and 5 s are allowed, so the call can outlast timeout_ms.
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        (void)wait_process_end(**process, std::max(rest, std::chrono::milliseconds(5000)));
    }
    return {};
}

std::expected<void, std::uint32_t> start_service(std::string_view name) {
    auto started = scm_start_service(name);
    if (!started && started.error() == kErrorServiceAlreadyRunning) return {};
    return started;
}

// Three outcomes: the state, an empty optional for a service that is not recorded, or the
// manager's error.
std::expected<std::optional<std::uint32_t>, std::uint32_t> query_service_state(std::string_view name) {
    auto status = scm_query_status(name);
    if (status) return std::optional<std::uint32_t>(status->state);
    if (status.error() == kErrorServiceDoesNotExist) return std::optional<std::uint32_t>();
    return std::unexpected(status.error());
}

std::expected<void, std::uint32_t> delete_service(std::string_view name) {
    auto deleted = scm_delete_service(name);
    if (!deleted && deleted.error() == kErrorServiceDoesNotExist) return {};
    return deleted;
}

std::expected<std::vector<std::string>, std::uint32_t> install_service(
    std::string_view name, std::string_view display_name, std::string_view description,
    std::string_view executable_path) {
    auto exists = scm_check_service(name);
    if (exists) {
        // A service already recorded is updated in place. Its start type goes back to on demand
        // even if it was disabled, and settings not named here, such as Security, stay as they
        // were.
        for (auto [setting, text] :
             {std::pair<std::string_view, std::string_view>{"Start", "3"},
              {"ImagePath", executable_path},
              {"DisplayName", display_name}}) {
            auto changed = scm_set_setting(name, setting, text);
            KV_TRY(changed);
        }
    } else if (exists.error() == kErrorServiceDoesNotExist) {
        auto created = scm_create_service(name, display_name, executable_path);
        KV_TRY(created);
    } else {
        return std::unexpected(exists.error());
    }
    // From here on a failure no longer fails the installation; the setting's name is returned to
    // the caller instead.
    std::vector<std::string> failed;
    if (!scm_set_setting(name, "Description", description)) failed.emplace_back("description");
    if (!scm_set_setting(name, "PreshutdownTimeout", std::to_string(kServicePreshutdownTimeoutMs)))
        failed.emplace_back("preshutdown timeout");
    if (!scm_set_setting(name, "FailureActions",
                         "restart/5000;restart/5000;restart/60000;reset=86400"))
        failed.emplace_back("restart after a failure");
    return failed;
}

}  // namespace qvwin
