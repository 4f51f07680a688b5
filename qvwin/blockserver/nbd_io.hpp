// One read or write request of the block server carried out on a RawDisk, and the
// bookkeeping around it: statistics, the first failure text, the in-flight count.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qvwin/disks/raw_disk.hpp"

namespace qvwin {

inline constexpr std::uint32_t kNbdReplyMagic = 0x67446698;
inline constexpr std::size_t kNbdReplyHeaderSize = 16;

inline constexpr std::uint16_t kNbdCmdRead = 0;
inline constexpr std::uint16_t kNbdCmdWrite = 1;
inline constexpr std::uint16_t kNbdCmdDisconnect = 2;
inline constexpr std::uint16_t kNbdCmdFlush = 3;
inline constexpr std::uint16_t kNbdCmdTrim = 4;

// The error field of a simple reply: the protocol's own numbers, whatever the host's errno.
inline constexpr std::uint32_t kNbdReplyOk = 0;
inline constexpr std::uint32_t kNbdReplyNotPermitted = 1;
inline constexpr std::uint32_t kNbdReplyIoError = 5;
inline constexpr std::uint32_t kNbdReplyInvalid = 22;

struct NbdJob {
    std::uint16_t type = kNbdCmdRead;  // or kNbdCmdWrite
    std::uint16_t flags = 0;  // bit 0: FUA
    std::array<std::uint8_t, 8> handle{};
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool in_range = false;
    std::vector<std::uint8_t> buffer;
    std::size_t header_index = 0;
};

struct NbdStats {
    std::string first_error;
    std::uint64_t reads = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t writes = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t flushes = 0;
    std::uint64_t errors = 0;
    double disk_io_seconds = 0;
};

struct LockedStats {
    std::mutex lock;
    NbdStats stats;
};

// The requests being served; only waiting for none takes a lock, not each request.
class InFlightCounter {
public:
    void io_begin();
    void io_done();
    void wait_io_idle();
    std::uint64_t count();

private:
    std::mutex lock_;
    std::condition_variable idle_;
    std::atomic<std::uint64_t> count_{0};
};

std::size_t prepare_request_buffer(std::vector<std::uint8_t>& buffer, std::uint32_t length);
void record_error(NbdStats& stats, const char* operation, std::uint64_t offset,
                  std::uint32_t length, bool in_range, std::uint32_t windows_error);
void write_reply_header(std::uint8_t* at, std::uint32_t error,
                        const std::array<std::uint8_t, 8>& handle);
// The reply's [start, end) inside job.buffer.
std::pair<std::size_t, std::size_t> serve_disk_request(NbdJob& job, RawDisk& disk,
                                                       std::optional<int> handle,
                                                       LockedStats& stats);

}  // namespace qvwin
