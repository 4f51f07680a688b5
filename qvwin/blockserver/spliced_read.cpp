#include "qvwin/blockserver/spliced_read.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "qvwin/disks/imaging_map_areas.hpp"
#include "qvwin/disks/pending_io.hpp"

namespace qvwin {
namespace {

// Smaller reads cost more in the extra system calls than the copy they spare.
constexpr std::uint32_t kSmallestSplicedRead = 64 * 1024;
// Room for a 1 MiB read that starts inside a page, where the pipe may be that large; the pipe
// holds a page in each of its slots.
constexpr int kPipeBytes = 2 << 20;
constexpr int kFallbackPipeBytes = 1 << 20;
constexpr std::uint32_t kPage = 4096;

// A read starting inside a page takes one slot more than its length in pages; the reply header,
// when it goes through the pipe, one more.
bool fits(const NbdJob& job, std::uint32_t capacity, bool with_header) {
    const std::uint64_t slots_bytes = std::uint64_t{job.length} + (job.offset % kPage != 0 ? kPage : 0) +
                                      (with_header ? kPage : 0);
    return slots_bytes <= capacity;
}

// A splice into a socket whose peer is gone raises SIGPIPE at the thread; it is blocked on the
// disk workers and taken back here, so it neither ends the engine nor stays pending.
void take_back_sigpipe() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
}

// The header goes into the pipe ahead of the data where the pipe has room for both, so the reply
// leaves the pipe in one splice: one system call and one socket buffer fewer for the reader.
bool send_header(int socket, const std::uint8_t* header) {
    std::size_t sent = 0;
    while (sent < kNbdReplyHeaderSize) {
        ssize_t n = ::send(socket, header + sent, kNbdReplyHeaderSize - sent, MSG_NOSIGNAL | MSG_MORE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool put_header(int pipe_write_fd, const std::uint8_t* header) {
    for (;;) {
        ssize_t n = ::write(pipe_write_fd, header, kNbdReplyHeaderSize);
        if (n < 0 && errno == EINTR) continue;
        // The pipe is empty here and far larger than a header: a write is whole or fails at once.
        return n == static_cast<ssize_t>(kNbdReplyHeaderSize);
    }
}

}  // namespace

SplicePipe::~SplicePipe() { close(); }

void SplicePipe::open_for(int disk_fd) {
    close();
    const int flags = ::fcntl(disk_fd, F_GETFL);
    if (flags < 0 || (flags & O_DIRECT) != 0) return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    read_fd_ = ends[0];
    write_fd_ = ends[1];
    // Nothing ever waits to put into the pipe: a header or read that finds no room goes the
    // buffered way.
    const int write_flags = ::fcntl(write_fd_, F_GETFL);
    if (write_flags < 0 || ::fcntl(write_fd_, F_SETFL, write_flags | O_NONBLOCK) != 0) {
        close();
        return;
    }
    int size = ::fcntl(write_fd_, F_SETPIPE_SZ, kPipeBytes);
    if (size < 0) size = ::fcntl(write_fd_, F_SETPIPE_SZ, kFallbackPipeBytes);
    if (size < 0) size = ::fcntl(write_fd_, F_GETPIPE_SZ);
    if (size <= static_cast<int>(kPage)) {
        close();
        return;
    }
    capacity_ = static_cast<std::uint32_t>(size);
}

void SplicePipe::empty_out() {
    char sink[65536];
    for (;;) {
        int held = 0;
        if (::ioctl(read_fd_, FIONREAD, &held) != 0) {
            close();
            return;
        }
        if (held == 0) return;
        ssize_t n = ::read(read_fd_, sink, sizeof sink);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close();
            return;
        }
    }
}

void SplicePipe::close() {
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    read_fd_ = write_fd_ = -1;
    capacity_ = 0;
}

SplicedRead serve_read_spliced(NbdJob& job, RawDisk& disk, int disk_fd, SplicePipe& pipe, HvSocket& socket,
                               std::mutex& reply_lock, LockedStats& stats) {
    if (!pipe.usable() || job.type != kNbdCmdRead || !job.in_range || job.length < kSmallestSplicedRead ||
        !fits(job, pipe.capacity(), false) || touches_unread_area(disk.unread_areas, job.offset, job.length))
        return SplicedRead::NotTaken;
    std::uint8_t header[kNbdReplyHeaderSize];
    write_reply_header(header, kNbdReplyOk, job.handle);
    const bool header_in_pipe = fits(job, pipe.capacity(), true);
    if (header_in_pipe && !put_header(pipe.write_fd(), header)) {
        pipe.empty_out();
        return SplicedRead::NotTaken;
    }
    const auto t0 = std::chrono::steady_clock::now();
    {
        PendingIoTicket waiting(disk.pending);
        loff_t at = static_cast<loff_t>(job.offset);
        std::uint32_t filled = 0;
        while (filled < job.length) {
            // Never waits on a full pipe: a read that does not fit goes the buffered way.
            ssize_t n = ::splice(disk_fd, &at, pipe.write_fd(), nullptr, job.length - filled, SPLICE_F_NONBLOCK);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const bool unsupported = n < 0 && (errno == EINVAL || errno == ENOSYS);
                pipe.empty_out();
                if (unsupported) pipe.close();
                return SplicedRead::NotTaken;
            }
            filled += static_cast<std::uint32_t>(n);
        }
    }
    const double disk_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const int fd = socket.native_fd();
    bool sent = true;
    {
        std::lock_guard g(reply_lock);
        std::uint32_t left = job.length;
        if (header_in_pipe)
            left += static_cast<std::uint32_t>(kNbdReplyHeaderSize);
        else
            sent = send_header(fd, header);
        while (sent && left > 0) {
            ssize_t n = ::splice(pipe.read_fd(), nullptr, fd, nullptr, left, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                sent = false;
                if (n < 0 && errno == EPIPE) take_back_sigpipe();
                break;
            }
            left -= static_cast<std::uint32_t>(n);
        }
    }
    if (!sent) {
        pipe.empty_out();
        return SplicedRead::SendFailed;
    }
    std::lock_guard g(stats.lock);
    stats.stats.disk_io_seconds += disk_seconds;
    ++stats.stats.reads;
    stats.stats.bytes_read += job.length;
    return SplicedRead::Sent;
}

SigpipeBlock::SigpipeBlock() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before_) == 0;
}

SigpipeBlock::~SigpipeBlock() {
    if (!blocked_) return;
    take_back_sigpipe();
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace qvwin
