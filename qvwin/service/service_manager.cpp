/*
 * Runs services as detached processes, with their settings in the registry and their live state in
 * small files in a run folder per service. A start writes a pending status, spawns the program and
 * waits for the file "connected" to appear; queries read the status file and check it against the
 * recorded process. That process is known by pid and start time together, so a service that died
 * is seen as stopped even if its pid is in use again. Controls travel over a socket named
 * "control" in the same folder.
 */
#include "qvwin/service/service_manager.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qvproto/try.hpp"
#include "qvwin/service/command_line.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/base/host_paths.hpp"
#include "qvwin/registry/registry.hpp"
#include "qvwin/registry/registry_store.hpp"
#include "qvwin/streams/unix_socket.hpp"
#include "qvwin/base/win_error.hpp"

extern char** environ;

namespace qvwin {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kControlTimeout = std::chrono::seconds(30);

std::unexpected<std::uint32_t> service_fail(std::uint32_t code) { return std::unexpected(code); }

// The name becomes one part of a registry path and one folder name, so both kinds of separator,
// NUL and the two dot names are refused. The explicit length 3 keeps the NUL in the set being
// searched for.
bool valid_service_name(std::string_view name) {
    return !name.empty() && name.size() <= 256 && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Gives all ASCII spellings of a service name the same run folder, just as registry keys match
// without ASCII letter case.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// An exclusive lock on the service's run folder for starting it.
class FolderLock {
public:
    static std::expected<FolderLock, std::uint32_t> take(const fs::path& folder) {
        // The lock lasts as long as this descriptor is open. A forked child shares it, so without
        // O_CLOEXEC a started service could hold the lock for its whole life.
        Fd fd(::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd) return service_fail(win_error_from_errno(errno));
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return service_fail(win_error_from_errno(errno));
        }
        return FolderLock(std::move(fd));
    }

private:
    explicit FolderLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

// The order of the fields must match status_text. A missing or malformed file gives none.
std::optional<ServiceStatus> read_status_file(const fs::path& folder) {
    std::ifstream in(folder / "status");
    ServiceStatus s;
    if (!(in >> s.type >> s.state >> s.controls_accepted >> s.win32_exit_code >>
          s.service_exit_code >> s.check_point >> s.wait_hint))
        return std::nullopt;
    return s;
}

std::optional<ServiceProcess> read_process_file(const fs::path& folder) {
    std::ifstream in(folder / "process");
    ServiceProcess p;
    if (!(in >> p.pid >> p.start_time) || p.pid <= 0) return std::nullopt;
    return p;
}

// Writes a temporary file beside the target and renames it into place, so a reader sees the old
// text or the new one, not a mixture. The process and thread ids in the temporary name keep
// writers that run at once apart.
std::expected<void, std::uint32_t> write_atomically(const fs::path& file, const std::string& text) {
    fs::path temp = file;
    temp += fmt::format(".{}.{}", ::getpid(), ::gettid());
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) return service_fail(win_error_from_errno(errno));
        if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            int err = errno;
            ::unlink(temp.c_str());
            return service_fail(win_error_from_errno(err));
        }
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        // Saved first, because unlink may change errno.
        int err = errno;
        ::unlink(temp.c_str());
        return service_fail(win_error_from_errno(err));
    }
    return {};
}

// Field 22 of /proc/<pid>/stat; none for a process that is gone or a zombie.
std::optional<std::uint64_t> process_start_time(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The program's name stands in parentheses and may itself hold blanks or ")", so counting
    // fields is only reliable after the last one. Skipping ") " leads to field 3, the state.
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state;
    if (state == "Z" || state == "X") return std::nullopt;
    std::string field;
    // Eighteen reads pass over these fields, which leaves the start time as the next one.
    for (int i = 4; i < 22; ++i) rest >> field;  // fields 4..21
    std::uint64_t start = 0;
    if (!(rest >> start)) return std::nullopt;
    return start;
}

std::optional<std::string> service_setting(std::string_view name, std::string_view setting) {
    return read_hklm_text(service_key(name), setting);
}

struct Spawned {
    pid_t pid = 0;
};

// Starts argv detached: its own session, reparented away from us, no inherited handles.
std::expected<Spawned, std::uint32_t> spawn_detached(const std::vector<std::string>& words,
                                                     const std::string& control_path) {
    std::vector<std::string> env_texts;
    std::string marker = std::string(kServiceControlEnv) + "=";
    // Drops a control path inherited from our own environment, so a service started from within
    // another service sees only its own.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with(marker)) continue;
        env_texts.emplace_back(*e);
    }
    env_texts.push_back(marker + control_path);
    // The pointers borrow the strings' storage, so they are taken only once both lists are
    // complete: a growing vector would move short strings and leave the pointers dangling. All of
    // this happens before the fork because the child may not allocate.
    std::vector<char*> argv, envp;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_texts) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Two pipes, one writer each: the middle process reports the service's pid, the service
    // reports a failed exec. On one pipe the two writes could arrive in either order.
    int pid_pipe[2];
    if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return service_fail(win_error_from_errno(errno));
    Fd pid_read(pid_pipe[0]);
    Fd pid_write(pid_pipe[1]);
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return service_fail(win_error_from_errno(errno));
    Fd exec_read(exec_pipe[0]);
    Fd exec_write(exec_pipe[1]);
    // Two forks, so that the service is not our child: the middle process ends at once and is the
    // only one to be waited for, and the service is reaped by whichever process adopts it.
    pid_t middle = ::fork();
    if (middle < 0) return service_fail(win_error_from_errno(errno));
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        pid_t service = ::fork();
        if (service == 0) {
            // Keeps the service from holding or writing to the caller's terminal or pipes.
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            // The service must not keep the caller's current folder in use; a relative program
            // path is looked up from the root as a result. Descriptors from 3 up are then marked
            // to close on exec and not closed at once, because the exec pipe is still needed if
            // execve fails.
            [[maybe_unused]] int in_root = ::chdir("/");
            ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(argv[0], argv.data(), envp.data());
            // Reached only when execve failed, as it does not return on success.
            int err = errno;
            [[maybe_unused]] ssize_t n = ::write(exec_pipe[1], &err, sizeof err);
            ::_exit(127);
        }
        // A failed inner fork sends -1, which the parent turns into an error.
        [[maybe_unused]] ssize_t n = ::write(pid_pipe[1], &service, sizeof service);
        ::_exit(service > 0 ? 0 : 1);
    }
    // Our own write ends have to be closed before reading. With the exec pipe's end still open
    // here, the read after a successful exec would never see end of file and would wait forever.
    pid_write.reset();
    exec_write.reset();
    int wstatus = 0;
    while (::waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_t service = 0;
    // Less than a whole pid means the middle process died before reporting.
    if (::read(pid_read.get(), &service, sizeof service) != sizeof service || service <= 0)
        return service_fail(win_error_from_errno(EAGAIN));
    // End of file here means the exec succeeded (the pipe closes on exec).
    int exec_error = 0;
    ssize_t n;
    do {
        n = ::read(exec_read.get(), &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof exec_error) return service_fail(win_error_from_errno(exec_error));
    return Spawned{service};
}

std::string status_text(const ServiceStatus& s) {
    return fmt::format("{} {} {} {} {} {} {}\n", s.type, s.state, s.controls_accepted,
                       s.win32_exit_code, s.service_exit_code, s.check_point, s.wait_hint);
}

}  // namespace

// Joins the name in unchecked; the callers here pass it through valid_service_name first.
std::string service_key(std::string_view name) {
    return fmt::format("SYSTEM\\CurrentControlSet\\Services\\{}", name);
}

std::expected<fs::path, std::uint32_t> service_run_folder(std::string_view name) {
    if (!valid_service_name(name)) return service_fail(kErrorInvalidName);
    return host_root() / "run" / "services" / lower_ascii(name);
}

std::expected<void, std::uint32_t> scm_check_service(std::string_view name) {
    if (!valid_service_name(name)) return service_fail(kErrorInvalidName);
    if (!hklm_key_exists(service_key(name))) return service_fail(kErrorServiceDoesNotExist);
    return {};
}

std::expected<void, std::uint32_t> scm_create_service(std::string_view name,
                                                      std::string_view display_name,
                                                      std::string_view image_path) {
    if (!valid_service_name(name)) return service_fail(kErrorInvalidName);
    if (hklm_key_exists(service_key(name))) return service_fail(kErrorServiceExists);
    std::string key = service_key(name);
    // Numbers are stored as text too, which is the form scm_start_service compares "Start" with.
    // The first failed write ends the loop, and settings already written stay.
    for (auto [setting, text] : {std::pair<std::string_view, std::string_view>{"Type", "16"},
                                 {"Start", "3"},
                                 {"ErrorControl", "1"},
                                 {"ImagePath", image_path},
                                 {"DisplayName", display_name},
                                 {"ObjectName", "LocalSystem"}}) {
        auto written = write_hklm_text(key, setting, text);
        if (!written) return written;
    }
    return {};
}

std::expected<void, std::uint32_t> scm_set_setting(std::string_view name, std::string_view setting,
                                                   std::string_view text) {
    auto exists = scm_check_service(name);
    if (!exists) return exists;
    return write_hklm_text(service_key(name), setting, text);
}

std::expected<void, std::uint32_t> scm_delete_service(std::string_view name) {
    auto exists = scm_check_service(name);
    if (!exists) return exists;
    auto deleted = delete_hklm_tree(service_key(name));
    if (!deleted) return deleted;
    // A running service keeps its run folder until it has stopped.
    auto process = scm_service_process(name);
    // The first test is for a failed lookup, the second for a process that was found; only a
    // lookup that worked and found none lets the folder go. It reads just the run folder, so it
    // still works with the key deleted.
    if (process && !*process) {
        std::error_code ec;
        fs::remove_all(*service_run_folder(name), ec);
    }
    return {};
}

std::expected<void, std::uint32_t> write_service_status(const fs::path& run_folder,
                                                        const ServiceStatus& status) {
    return write_atomically(run_folder / "status", status_text(status));
}

// The start loop tests only whether this file exists, not the pid in it.
std::expected<void, std::uint32_t> mark_dispatcher_connected(const fs::path& run_folder) {
    return write_atomically(run_folder / "connected", fmt::format("{}\n", ::getpid()));
}

// A pid can be handed out again after its process has ended. If pid 4321 was recorded with start
// time 900 and now shows 1500, the recorded process is gone.
bool process_alive(const ServiceProcess& process) {
    auto start = process_start_time(process.pid);
    return start && *start == process.start_time;
}

// Polls because a detached service is not our child, so waitpid cannot be used. The process is
// tested before the deadline, so even a limit of zero gives true for one that has already ended.
bool wait_process_end(const ServiceProcess& process, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (process_alive(process)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// An error means the name is invalid; an empty optional means nothing is running. A service that
// is still starting counts as running once its process is recorded.
std::expected<std::optional<ServiceProcess>, std::uint32_t> scm_service_process(
    std::string_view name) {
    auto folder = service_run_folder(name);
    KV_TRY(folder);
    auto status = read_status_file(*folder);
    auto process = read_process_file(*folder);
    if (!status || status->state == kServiceStopped || !process || !process_alive(*process))
        return std::optional<ServiceProcess>();
    return process;
}

std::expected<ServiceStatus, std::uint32_t> scm_query_status(std::string_view name) {
    auto exists = scm_check_service(name);
    KV_TRY(exists);
    auto folder = service_run_folder(name);
    auto status = read_status_file(*folder);
    // Without a status file the answer is the default status, the same one a stopped service
    // starts from below.
    if (!status) return ServiceStatus{};
    if (status->state != kServiceStopped) {
        auto process = read_process_file(*folder);
        // A process that ended without reporting stopped: the manager sees it stop.
        if (!process || !process_alive(*process)) {
            ServiceStatus stopped;
            // Vanishing while a stop was pending passes for a normal end; from another state, such
            // as running, the exit code says it was aborted. The status file is left as it is, so
            // this is worked out anew at each query.
            if (status->state != kServiceStopPending) stopped.win32_exit_code = kErrorProcessAborted;
            return stopped;
        }
    }
    return *status;
}

std::expected<void, std::uint32_t> scm_start_service(std::string_view name) {
    auto exists = scm_check_service(name);
    if (!exists) return exists;
    auto folder = *service_run_folder(name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return service_fail(win_error_from_errno(ec.value()));
    // Held until this function returns, the wait for the dispatcher included. A second start
    // therefore waits, and then judges the state the first one left.
    auto lock = FolderLock::take(folder);
    KV_TRY(lock);

    // A missing setting does not equal the text, so it does not disable the service.
    if (service_setting(name, "Start") == std::to_string(kServiceDisabled))
        return service_fail(kErrorServiceDisabled);
    auto current = scm_query_status(name);
    if (current && current->state != kServiceStopped) return service_fail(kErrorServiceAlreadyRunning);
    auto words = split_command_line(service_setting(name, "ImagePath").value_or(""));
    // A missing image path gives no words, and one that begins with an empty pair of quotes gives
    // an empty program.
    if (words.empty() || words[0].empty()) return service_fail(kErrorFileNotFound);

    fs::path control = folder / "control";
    // What an earlier run left must go before the spawn: an old "connected" would end the wait
    // below at once, with success.
    fs::remove(control, ec);
    fs::remove(folder / "process", ec);
    fs::remove(folder / "connected", ec);
    ServiceStatus pending;
    pending.state = kServiceStartPending;
    pending.check_point = 1;
    // Written before the spawn, since afterwards it could overwrite a status the new service had
    // already reported.
    auto written = write_service_status(folder, pending);
    if (!written) return written;

    auto spawned = spawn_detached(words, control.string());
    // Puts the default status back; a pending one without a process would be reported as aborted.
    if (!spawned) {
        (void)write_service_status(folder, ServiceStatus{});
        return std::unexpected(spawned.error());
    }
    ServiceProcess process{spawned->pid, process_start_time(spawned->pid).value_or(0)};
    (void)write_atomically(folder / "process",
                           fmt::format("{} {}\n", process.pid, process.start_time));

    // Started once its dispatcher has connected (it may already have stopped again).
    auto deadline = Clock::now() + kStartTimeout;
    for (;;) {
        if (fs::exists(folder / "connected", ec)) return {};
        if (!process_alive(process)) {
            // Looked for a second time, as the service may have connected and ended between the
            // first look and the test of its process. That still counts as started.
            if (fs::exists(folder / "connected", ec)) return {};
            (void)write_service_status(folder, ServiceStatus{});
            return service_fail(kErrorProcessAborted);
        }
        if (Clock::now() >= deadline) return service_fail(kErrorServiceRequestTimeout);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::expected<std::uint32_t, std::uint32_t> scm_control_service(std::string_view name,
                                                                std::uint32_t control) {
    auto status = scm_query_status(name);
    KV_TRY(status);
    if (status->state == kServiceStopped) return service_fail(kErrorServiceNotActive);
    auto fd = connect_unix(*service_run_folder(name) / "control", 1000);
    // A service that cannot be reached is reported in the same way as one that does not answer.
    if (!fd) return service_fail(kErrorServiceRequestTimeout);
    Fd conn(*fd);
    // Limits the wait for the answer, so a service that takes the connection but stays silent
    // cannot hold the caller forever.
    timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kControlTimeout).count(), 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // With MSG_NOSIGNAL a closed connection gives an error here and not a SIGPIPE, which by
    // default would end the calling process. The control and its answer are raw 32-bit numbers in
    // host byte order, which suits two ends on one machine.
    if (::send(conn.get(), &control, sizeof control, MSG_NOSIGNAL) != sizeof control)
        return service_fail(kErrorServiceRequestTimeout);
    std::uint32_t answer = 0;
    // MSG_WAITALL asks for all four bytes; a timeout or an early close gives fewer and ends in the
    // same error.
    if (::recv(conn.get(), &answer, sizeof answer, MSG_WAITALL) != sizeof answer)
        return service_fail(kErrorServiceRequestTimeout);
    return answer;
}

}  // namespace qvwin
