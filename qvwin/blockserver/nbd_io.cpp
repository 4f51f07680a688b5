/*
 * Carries out one block request on the disk and leaves the reply in the job's own buffer, with the
 * header directly before the payload so that both go out as one span. The buffer has to be
 * prepared before data goes into it; serve_disk_request then does the I/O, updates the shared
 * statistics and returns the part to send. A separate atomic count of unanswered requests lets a
 * flush wait for the earlier ones.
 */
#include "qvproto/byte_order.hpp"
#include "qvwin/blockserver/nbd_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRelockPause = std::chrono::seconds(2);

double nbd_seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One positioned write of the whole payload; errno tells why when it fails.
bool write_whole_at(int fd, const std::uint8_t* data, std::uint32_t length, std::uint64_t offset) {
    ssize_t n;
    do {
        n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    // A short count sets no errno, so EIO is stored for the caller to find.
    if (static_cast<std::uint32_t>(n) != length) {
        errno = EIO;
        return false;
    }
    return true;
}

bool write_job(NbdJob& job, RawDisk& disk, int fd) {
    const std::uint8_t* payload = job.buffer.data() + job.header_index + kNbdReplyHeaderSize;
    if (!note_io_result(disk, write_whole_at(fd, payload, job.length, job.offset))) return false;
    // Bit 0 asks for the data to be on stable storage before the reply, so a failed sync fails the
    // whole write.
    if ((job.flags & 1) != 0) return note_io_result(disk, ::fdatasync(disk.handle.get()) == 0);
    return true;
}

// A write refused with access denied: the volumes may have been mounted again; take them
// once more, at most every 2 s after a re-take that did not help.
bool retake_volumes(RawDisk& disk) {
    auto now = Clock::now();
    {
        std::lock_guard g(disk.relock_lock);
        if (disk.relock_not_before && *disk.relock_not_before > now) return false;
    }
    auto set = lock_disk_volumes(*disk.disk_number, true);
    // Finding no volume to lock counts as no help too; the pause runs from the end of this
    // attempt.
    if (!set || set->locks.empty()) {
        std::lock_guard g(disk.relock_lock);
        disk.relock_not_before = Clock::now() + kRelockPause;
        return false;
    }
    keep_volume_locks(disk, std::move(*set), false);
    return true;
}

}  // namespace

void InFlightCounter::io_begin() {
    count_.fetch_add(1);
}

void InFlightCounter::io_done() {
    std::uint64_t left = count_.load();
    do {
        // Stops at zero, since the unsigned count would otherwise wrap to a huge value and waiters
        // would not wake.
        if (left == 0) return;
    } while (!count_.compare_exchange_weak(left, left - 1));
    // left is the value before the decrement: 3 means two are still running, 1 means this was the
    // last.
    if (left != 1) return;
    // Under the lock, so a waiter that saw a count above zero is already waiting.
    std::lock_guard g(lock_);
    idle_.notify_all();
}

void InFlightCounter::wait_io_idle() {
    std::unique_lock g(lock_);
    // This does not hold off new requests; the block server calls it with read_lock held, so no
    // other worker can begin one.
    idle_.wait(g, [&] { return count_.load() == 0; });
}

std::uint64_t InFlightCounter::count() {
    return count_.load();
}

std::size_t prepare_request_buffer(std::vector<std::uint8_t>& buffer, std::uint32_t length) {
    std::size_t want = static_cast<std::size_t>(length) + 8192;
    // Growing drops the old contents, so this has to run before the payload is received.
    if (buffer.size() < want) buffer = std::vector<std::uint8_t>(want, 0);
    auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
    // Rounds up to a 4096-byte boundary that leaves 16 bytes for the header: with base 0x10010 the
    // payload is at 0x11000, offset 4080, and the result is 4064. The offset is at most 4111,
    // which the extra 8192 bytes cover.
    std::uintptr_t payload = (base + 16 + 4095) & ~std::uintptr_t{4095};
    return static_cast<std::size_t>(payload - base) - kNbdReplyHeaderSize;
}

void record_error(NbdStats& stats, const char* operation, std::uint64_t offset,
                  std::uint32_t length, bool in_range, std::uint32_t windows_error) {
    ++stats.errors;
    // Later failures only raise the count. The text kept reads like "write 4096 +512: Windows
    // error 5".
    if (!stats.first_error.empty()) return;
    std::string reason = in_range ? fmt::format("Windows error {}", windows_error)
                                  : std::string("beyond the end of the disk");
    stats.first_error = fmt::format("{} {} +{}: {}", operation, offset, length, reason);
}

void write_reply_header(std::uint8_t* at, std::uint32_t error,
                        const std::array<std::uint8_t, 8>& handle) {
    qvproto::store_be<std::uint32_t>(at, kNbdReplyMagic);
    qvproto::store_be<std::uint32_t>(at + 4, error);
    std::memcpy(at + 8, handle.data(), 8);
}

std::pair<std::size_t, std::size_t> serve_disk_request(NbdJob& job, RawDisk& disk,
                                                       std::optional<int> handle,
                                                       LockedStats& locked) {
    auto t0 = Clock::now();
    int fd = handle.value_or(disk.handle.get());
    std::uint8_t* header = job.buffer.data() + job.header_index;
    std::size_t start = job.header_index;
    PendingIoTicket waiting(disk.pending);
    if (job.type == kNbdCmdRead) {
        // An out-of-range read never reaches the disk. A good read of 4096 bytes returns a span of
        // 4112, a failed one just the 16 header bytes.
        bool ok = job.in_range && read_at(disk, fd, job.offset, header + kNbdReplyHeaderSize, job.length);
        std::lock_guard g(locked.lock);
        locked.stats.disk_io_seconds += nbd_seconds_since(t0);
        ++locked.stats.reads;
        if (ok) {
            locked.stats.bytes_read += job.length;
            write_reply_header(header, kNbdReplyOk, job.handle);
            return {start, start + kNbdReplyHeaderSize + job.length};
        }
        record_error(locked.stats, "read", job.offset, job.length, job.in_range,
                     disk.last_error.load(std::memory_order_relaxed));
        write_reply_header(header, kNbdReplyIoError, job.handle);
        return {start, start + kNbdReplyHeaderSize};
    }

    std::uint32_t error = kNbdReplyOk;
    if (!disk.writable) {
        error = kNbdReplyNotPermitted;
    } else if (!job.in_range) {
        error = kNbdReplyIoError;
    } else if (disk.fail_writes.load(std::memory_order_relaxed)) {
        // No system call runs on this path, so the number that record_error reports below is set
        // by hand.
        disk.last_error.store(kErrorIoDevice, std::memory_order_relaxed);
        error = kNbdReplyIoError;
    } else if (!write_job(job, disk, fd)) {
        bool retried = false;
        // One retry at most, and only on a physical disk; it writes the whole payload again at the
        // same offset.
        if (disk.last_error.load(std::memory_order_relaxed) == kErrorAccessDenied &&
            disk.physical && retake_volumes(disk))
            retried = write_job(job, disk, fd);
        if (!retried) error = kNbdReplyIoError;
    }
    std::lock_guard g(locked.lock);
    locked.stats.disk_io_seconds += nbd_seconds_since(t0);
    ++locked.stats.writes;
    if (error == kNbdReplyOk) {
        locked.stats.bytes_written += job.length;
    } else if (disk.writable) {
        record_error(locked.stats, "write", job.offset, job.length, job.in_range,
                     disk.last_error.load(std::memory_order_relaxed));
        disk.write_failures.fetch_add(1, std::memory_order_relaxed);
    } else {
        // A write to a read-only disk is counted as an error, but sets no first error text and no
        // write failure.
        ++locked.stats.errors;
    }
    write_reply_header(header, error, job.handle);
    return {start, start + kNbdReplyHeaderSize};
}

}  // namespace qvwin
