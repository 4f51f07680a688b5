/*
 * Copies a VM's console from a named pipe to a log file and reads back the log's last lines. Each
 * copy runs on a detached thread: it retries until the pipe opens, then moves bytes until the pipe
 * ends or a write fails. Callers follow it through a future and a global count of running threads.
 */
#include "engine/vm/console_capture.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <deque>
#include <fstream>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "qvwin/base/fd.hpp"
#include "qvwin/streams/pipes.hpp"
#include "qvwin/streams/pipe_client_identity.hpp"

namespace engine {

namespace {
constexpr std::chrono::seconds kConsoleOpenDeadline{20};
constexpr std::chrono::milliseconds kConsoleOpenRetryPause{20};
constexpr std::size_t kConsoleBufferSize = 4096;

std::atomic<std::size_t> g_console_threads{0};

// A write may take only part of the bytes, so it repeats with the rest; an interrupted call is
// simply tried again.
bool write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::size_t console_threads_running() {
    return g_console_threads.load();
}

std::string console_pipe_name(std::string_view vm_id) {
    return fmt::format("\\\\.\\pipe\\kestrelvane-engine-serial-{}", vm_id);
}

void console_thread(const std::string& pipe_name, const std::filesystem::path& console_log,
                    std::shared_ptr<qvwin::EngineLog> log) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kConsoleOpenDeadline;
    qvwin::PipeConnection pipe;
    for (;;) {
        auto opened = qvwin::open_pipe_for_reading(pipe_name);
        if (opened) {
            pipe = std::move(*opened);
            break;
        }
        // Checked after a failed attempt, so the pipe is tried at least once.
        if (Clock::now() > deadline) {
            qvwin::log_line(
                *log, fmt::format("guest console not available: {}", opened.error().to_string()));
            return;
        }
        std::this_thread::sleep_for(kConsoleOpenRetryPause);
    }

    // Each VM start begins a new log.
    qvwin::Fd out(qvwin::open_log_file(console_log, true));
    if (!out) return;
    std::array<std::byte, kConsoleBufferSize> buffer;
    for (;;) {
        auto got = qvwin::pipe_read(pipe, buffer);
        if (!got || *got == 0) break;
        if (!write_all(out.get(), std::span(buffer.data(), *got))) break;
    }
}

std::future<void> start_console_thread(std::string pipe_name, std::filesystem::path console_log,
                                       std::shared_ptr<qvwin::EngineLog> log) {
    // Counted before the thread exists, so a waiter never misses it.
    g_console_threads.fetch_add(1);
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    // The lambda owns the strings and the promise, because the detached thread can outlive this
    // call.
    std::thread([pipe = std::move(pipe_name), path = std::move(console_log), log = std::move(log),
                 ended = std::move(ended)]() mutable {
        console_thread(pipe, path, log);
        // Set before the count drops, so a thread whose future is ready may still be counted for a
        // moment.
        ended.set_value();
        g_console_threads.fetch_sub(1);
    }).detach();
    return done;
}

std::vector<std::string> console_last_lines(const std::filesystem::path& console_log,
                                            std::size_t count) {
    std::ifstream in(console_log, std::ios::binary);
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        lines.push_back(std::move(line));
        // Keeps a sliding window of at most count lines: five lines with a count of 2 leave the
        // fourth and fifth, and a count of 0 leaves none.
        if (lines.size() > count) lines.pop_front();
    }
    return {lines.begin(), lines.end()};
}

}  // namespace engine
