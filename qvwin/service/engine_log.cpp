/*
 * Keeps the engine's log: the file is moved aside when it has grown too large, opened for
 * appending, and then receives one formatted line per call, with a copy on standard error when
 * echo is on. Failures to open or write are not reported to the caller of log_line.
 */
#include "qvwin/service/engine_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace qvwin {
namespace {

constexpr mode_t kLogFileMode = 0640;

void write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A write may take only part of the bytes, so the loop goes on with the rest. An
        // interruption by a signal is retried; another error drops what is left.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

EngineLog::EngineLog(int fd, bool console_echo) : fd_(fd), console_echo_(console_echo) {}

EngineLog::~EngineLog() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<EngineLog> open_engine_log(const std::filesystem::path& data_folder,
                                           bool console_echo) {
    std::error_code ec;
    std::filesystem::create_directories(data_folder, ec);
    auto current = data_folder / "engine.log";
    auto size = std::filesystem::file_size(current, ec);
    // A missing file sets ec and so skips the rotation. One old log is kept, as rename replaces
    // the one before it.
    if (!ec && size > kEngineLogRotateAbove)
        std::filesystem::rename(current, data_folder / "engine.old.log", ec);
    ::chmod((data_folder / "engine.old.log").c_str(), kLogFileMode);
    return std::make_shared<EngineLog>(open_log_file(current, false), console_echo);
}

int open_log_file(const std::filesystem::path& path, bool truncate) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND),
                    kLogFileMode);
    // The mode given to open counts only for a new file and is narrowed by the umask, so it is set
    // again here.
    if (fd >= 0) ::fchmod(fd, kLogFileMode);
    return fd;
}

std::string format_log_line(std::string_view text) {
    auto now = std::chrono::system_clock::now();
    auto since = now.time_since_epoch();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} [{}] {}\r\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, ::getpid(),
                       text);
}

void log_line(EngineLog& log, std::string_view text) {
    std::string line = format_log_line(text);
    if (log.console_echo_) write_whole(STDERR_FILENO, line);
    // Keeps a line that needs several writes from being split in the file by another thread's
    // line.
    std::lock_guard guard(log.lock_);
    if (log.fd_ >= 0) write_whole(log.fd_, line);
}

}  // namespace qvwin
