/*
 * Provides the operating-system services the engine relies on, from folder checks and stop signals
 * to deferred deletes, detached scripts and path comparison. file_identity() returns an open
 * handle with the folder's path, and held_folder_path() names a folder through such a handle
 * instead of its path. Stop signals travel through g_signal_pipe from the handler to a thread that
 * runs the callback.
 */
#include "qvwin/base/system_helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "qvwin/base/host_paths.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace fs = std::filesystem;

namespace {

qvproto::IoError from_error_code(const std::error_code& ec) { return os_error_from_errno(ec.value()); }

bool windows_style(std::string_view p) {
    return p.find('\\') != std::string_view::npos ||
           (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z'));
}

// Drops empty parts and ".", so "/a//b/./" and "/a/b" split alike; ".." is kept as it is. A
// leading separator becomes an element of its own, which keeps "/a" different from "a".
std::vector<std::string> components(std::string_view p, bool fold) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty() && cur != ".") out.push_back(cur);
        cur.clear();
    };
    for (char c : p) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            cur.push_back(fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    flush();
    if (!p.empty() && (p[0] == '/' || p[0] == '\\')) out.insert(out.begin(), "/");
    return out;
}

int g_signal_pipe[2] = {-1, -1};

// Only writes a byte, because little else may be called in a signal handler; errno is restored for
// the code that was interrupted.
void on_signal(int) {
    int saved = errno;
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

}  // namespace

std::expected<std::pair<std::string, Fd>, qvproto::IoError> file_identity(std::string_view path) {
    std::string p(path);
    // O_NOFOLLOW refuses a link as the last component. The later checks use this descriptor, so
    // they concern the folder opened here even if the path is changed meanwhile.
    Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Saved before lstat can overwrite it.
        int err = errno;
        struct stat st;
        // A link (even to a folder) or anything but a folder.
        if (err == ELOOP || err == ENOTDIR ||
            (::lstat(p.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))))
            return std::unexpected(qvproto::invalid_input(fmt::format("{} is a link or not a folder", path)));
        return std::unexpected(os_error_from_errno(err));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
    // Changing the folder's permissions needs its owner (the right to write its DACL).
    uid_t who = current_fsuid();
    if (who != 0 && st.st_uid != who) return std::unexpected(win_error(kErrorAccessDenied));
    std::error_code ec;
    // The kernel's path for the descriptor has links in the parent folders already resolved.
    auto final_path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    if (ec) return std::unexpected(from_error_code(ec));
    return std::pair<std::string, Fd>{final_path.string(), std::move(fd)};
}

std::expected<void, std::uint32_t> make_private_folder(const fs::path& folder, uid_t owner, gid_t group) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(win_error_from_errno(ec.value()));
    // mkdir itself tells whether this call made the folder, with no gap between a check and the
    // creation; only a new folder gets its owner and mode set.
    if (::mkdir(folder.c_str(), 0700) == 0) {
        if (::chown(folder.c_str(), owner, group) != 0 || ::chmod(folder.c_str(), 0700) != 0)
            return std::unexpected(win_error_from_errno(errno));
        return {};
    }
    if (errno != EEXIST) return std::unexpected(win_error_from_errno(errno));
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(win_error_from_errno(errno));
    // lstat does not follow links, so an existing entry is accepted only when it is a real folder
    // of this owner.
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner) return std::unexpected(kErrorAccessDenied);
    return {};
}

// The result works only while the handle stays open in this process.
std::string held_folder_path(const Fd& handle) {
    // The process's own descriptor link: followed by the VM launcher (root) as well.
    return fmt::format("/proc/{}/fd/{}", ::getpid(), handle.get());
}

std::expected<void, qvproto::IoError> check_writable(std::string_view path) {
    std::string p(path);
    // Checked with the thread's file-system identity, which impersonation sets.
    if (::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::unexpected(last_os_error());
    return {};
}

// setfsuid returns the previous id whether or not it succeeds, and -1 is no valid id, so this
// reads the value without changing it.
uid_t current_fsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t current_fsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

bool is_elevated() { return ::geteuid() == 0; }

std::optional<std::string> process_image_path(std::uint32_t pid) {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    return p.string();
}

// Only the first call has an effect. The callback runs on a detached thread, outside signal
// context, once for each byte read, so it must bear being called again.
void install_console_ctrl_handler(std::function<void()> on_stop) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // The pipe must exist before the handlers do; without it the signals keep their former
        // handling.
        if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        std::thread([stop = std::move(on_stop)] {
            char b;
            for (;;) {
                ssize_t n = ::read(g_signal_pipe[0], &b, 1);
                if (n == 1) stop();
                if (n < 0 && errno != EINTR) return;
            }
        }).detach();
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
    });
}

fs::path own_executable_folder() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return {};
    return exe.parent_path();
}

std::uint32_t logical_processor_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

// Deletes nothing now: it appends paths to a list, one per line, that pending_deletes_at_restart()
// reads back. A link to a folder is listed by itself, without the folder's contents.
void delete_at_restart(const fs::path& path) {
    std::vector<std::string> order;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        std::vector<fs::path> entries;
        for (auto it = fs::recursive_directory_iterator(path, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            entries.push_back(it->path());
        // Children before their folder.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) order.push_back(it->string());
    }
    order.push_back(path.string());
    fs::path list = host_root() / "run" / "delete-at-restart";
    fs::create_directories(list.parent_path(), ec);
    std::ofstream out(list, std::ios::app);
    for (const auto& p : order) out << p << '\n';
}

std::vector<std::string> pending_deletes_at_restart() {
    std::vector<std::string> out;
    std::ifstream in(host_root() / "run" / "delete-at-restart");
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Forks twice so that the script is no child of the caller and need not be waited for. True means
// the first child exited with 0; it tells nothing of how the script ends.
bool start_detached_shell(const std::string& script, const fs::path& folder) {
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::setsid();
        // The first child leaves at once, and the second, not being a session leader, cannot
        // acquire a controlling terminal.
        if (::fork() != 0) ::_exit(0);
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // A single quote cannot be escaped inside single quotes, so the quoting closes, adds
            // an escaped quote and reopens: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out += "'";
    return out;
}

std::expected<void, qvproto::IoError> copy_file(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(from_error_code(ec));
    return {};
}

std::expected<void, qvproto::IoError> remove_tree(const fs::path& path) {
    std::error_code ec;
    // A path that does not exist is no error, and links are removed without touching their
    // targets.
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(from_error_code(ec));
    return {};
}

// Compares text only, without asking the file system. If either side looks like a Windows path,
// both are folded to lower case: `C:\Data` equals "c:/data/", while "/Data" and "/data" differ.
bool path_eq(std::string_view a, std::string_view b) {
    bool fold = windows_style(a) || windows_style(b);
    return components(a, fold) == components(b, fold);
}

bool is_absolute_path(std::string_view p) {
    if (!p.empty() && p[0] == '/') return true;
    if (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/') &&
        ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z'))
        return true;
    // The part after `\\?\` is judged on its own, as in `\\?\C:\x`; the UNC form is accepted by
    // its prefix.
    if (p.rfind("\\\\?\\", 0) == 0) return is_absolute_path(p.substr(4)) || p.rfind("\\\\?\\UNC\\", 0) == 0;
    // UNC: \\server\share with a non-empty server and share.
    if (p.size() > 2 && p[0] == '\\' && p[1] == '\\') {
        auto rest = p.substr(2);
        auto sep = rest.find('\\');
        // `\\srv\s` passes, while `\\srv\` fails because nothing follows the separator.
        return sep != std::string_view::npos && sep > 0 && sep + 1 < rest.size();
    }
    return false;
}

}  // namespace qvwin
