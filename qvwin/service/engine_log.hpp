// The engine's one log file, engine.log in its data folder, shared by every thread.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace qvwin {

inline constexpr std::uintmax_t kEngineLogRotateAbove = 8'388'608;

class EngineLog {
public:
    EngineLog(int fd, bool console_echo);
    ~EngineLog();
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;
    bool has_file() const { return fd_ >= 0; }
    bool console_echo() const { return console_echo_; }

private:
    friend void log_line(EngineLog& log, std::string_view text);
    std::mutex lock_;
    int fd_;  // -1: no file, lines reach standard error only (when echoed)
    bool console_echo_;
};

// Opens a log file of the engine for appending or, with `truncate`, anew. Logs name other users'
// disks and folders, so only the engine's account writes it and its group reads it (0640), also
// when an older file was open to everyone. -1 on failure.
int open_log_file(const std::filesystem::path& path, bool truncate);
// Never fails: without a file the engine runs on without a log.
std::shared_ptr<EngineLog> open_engine_log(const std::filesystem::path& data_folder,
                                           bool console_echo);
void log_line(EngineLog& log, std::string_view text);
// "YYYY-MM-DD hh:mm:ss.mmm [pid] text\r\n" for the current local time.
std::string format_log_line(std::string_view text);

}  // namespace qvwin
