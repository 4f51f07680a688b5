#include "guest/agent/files/device_reads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/detached_threads.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/files/handlers.hpp"
#include "guest/agent/files/served_paths.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace read_test = qvproto::read_test;

namespace {

constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

struct StuckRead {
    std::uint64_t device;
    int count;
};

std::mutex stuck_read_lock;
StuckRead stuck_reads[32];

ssize_t pread_once(int fd, void* buffer, std::size_t size, off_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

struct TimedRead {
    std::mutex lock;
    std::condition_variable done_signal;
    int fd = -1;
    ReadBuffer buffer;
    std::size_t size = 0;
    off_t offset = 0;
    ssize_t result_length = 0;
    int error = 0;
    bool done = false;
    bool abandoned = false;
    std::uint64_t device = 0;
    int pipe_in = -1;   // when set, the data goes into this pipe instead of the buffer
    int pipe_out = -1;  // the pipe's other end, kept only once the read was abandoned
    // Pipe reads: bytes in the pipe, then those that did not fit, in `buffer`.
    std::size_t piped = 0;
    std::size_t tail = 0;
    bool close_pipe_in = true;  // false while the connection still owns the pipe
    // Set when the worker sends the reply itself; `replying` once it has claimed the socket.
    RawReplyTarget reply;
    bool replying = false;
    int send_error = 0;
    // The connection's eventfd, written when the worker ends without having sent a reply (the
    // connection then waits on it and on its socket, not on this record); never after the read
    // was abandoned.
    int wake = -1;
    std::chrono::steady_clock::time_point deadline;

    ~TimedRead() {
        if (fd >= 0) ::close(fd);
        if (pipe_in >= 0 && close_pipe_in) ::close(pipe_in);
        if (pipe_out >= 0) ::close(pipe_out);
    }
};

namespace {

// Splices stand for the one pread: page-cache pages go to the pipe without a copy. What a full
// pipe cannot take (a range that starts inside a page needs one slot more than it has pages) is
// read behind it into the buffer, and so is the whole range of a file that cannot be spliced.
ssize_t read_into_pipe(TimedRead& read) {
    std::size_t done = 0;
    // A FUSE file is read, not spliced: a splice stuck on it keeps its pages locked, and the next
    // open of the file waits for them with no deadline.
    struct statfs fs {};
    bool more = ::fstatfs(read.fd, &fs) == 0 && fs.f_type != kFuseMagic;
    while (more && done < read.size) {
        loff_t offset = read.offset + static_cast<off_t>(done);
        ssize_t n = ::splice(read.fd, &offset, read.pipe_in, nullptr, read.size - done,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {  // the end of the file
            read.piped = done;
            return static_cast<ssize_t>(done);
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || (done == 0 && (errno == EINVAL || errno == ENOSYS))) {
            more = false;  // the pipe is full, or this file is not spliced
        } else {
            return -1;
        }
    }
    read.piped = done;
    if (done == read.size) return static_cast<ssize_t>(done);
    read.buffer.reset(static_cast<unsigned char*>(std::malloc(read.size - done)));
    if (!read.buffer) {
        errno = ENOMEM;
        return -1;
    }
    ssize_t n = pread_once(read.fd, read.buffer.get(), read.size - done, read.offset + static_cast<off_t>(done));
    if (n < 0) return -1;
    read.tail = static_cast<std::size_t>(n);
    return static_cast<ssize_t>(done + read.tail);
}

void timed_read_worker(TimedRead& read) {
    ssize_t n = read.pipe_in >= 0 ? read_into_pipe(read) : pread_once(read.fd, read.buffer.get(), read.size, read.offset);
    int error = n < 0 ? (errno != 0 ? errno : EIO) : 0;
    // The file goes as soon as it is read: the record lives on until the connection's next
    // request, and an open file would keep its volume busy (an unmount would fail) until then.
    ::close(read.fd);
    read.fd = -1;
    bool abandoned;
    std::unique_lock guard(read.lock);
    read.result_length = n < 0 ? 0 : n;
    read.error = error;
    if (error == 0 && read.reply.socket >= 0 && !read.abandoned) {
        // The requester waits for this send instead of giving up on the read.
        read.replying = true;
        guard.unlock();
        bool sent = write_frame_from_pipe(read.reply.socket, read.reply.request_id, read.reply.opcode, 0,
                                          qvproto::kGuestFlagRaw, read.pipe_out, read.piped, read.buffer.get(),
                                          read.tail);
        int send_error = sent ? 0 : (errno != 0 ? errno : EIO);
        guard.lock();
        read.send_error = send_error;
    }
    read.done = true;
    abandoned = read.abandoned;
    read.done_signal.notify_one();
    if (read.wake >= 0 && !abandoned && (!read.replying || read.send_error != 0)) {
        std::uint64_t one = 1;
        (void)!::write(read.wake, &one, sizeof one);
    }
    guard.unlock();
    if (abandoned) note_stuck_read(read.device, -1);
}

// Workers are kept for a while after a read so a busy reader does not start a thread per read;
// a worker that is stuck in the kernel simply never returns to the pool.
struct ReadWorkers {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<TimedRead>> queue;
    std::size_t idle = 0;
};
// Never destroyed: destroying a condition variable with idle workers waiting on it would hold up
// process exit until they time out, and workers may still run while static objects are torn down.
ReadWorkers& workers = *new ReadWorkers;

void worker_loop(std::shared_ptr<TimedRead> job) {
    for (;;) {
        timed_read_worker(*job);
        job.reset();
        std::unique_lock guard(workers.lock);
        ++workers.idle;
        bool got = workers.wake.wait_for(guard, std::chrono::seconds(30), [] { return !workers.queue.empty(); });
        --workers.idle;
        if (!got) return;
        job = std::move(workers.queue.front());
        workers.queue.pop_front();
    }
}

int start_worker(std::shared_ptr<TimedRead> job) {
    {
        std::lock_guard guard(workers.lock);
        if (workers.idle > workers.queue.size()) {
            workers.queue.push_back(std::move(job));
            workers.wake.notify_one();
            return 0;
        }
    }
    // The job moves out of the thread's callable: an idle worker must not keep the device open.
    if (!start_detached([job]() mutable { worker_loop(std::move(job)); })) return EAGAIN;
    return 0;
}

}  // namespace

void note_stuck_read(std::uint64_t device, int delta) {
    std::lock_guard guard(stuck_read_lock);
    for (StuckRead& entry : stuck_reads) {
        if (entry.count > 0 && entry.device == device) {
            entry.count += delta;
            return;
        }
    }
    for (StuckRead& entry : stuck_reads) {
        if (entry.count <= 0) {
            entry.device = device;
            entry.count = delta > 0 ? 1 : 0;
            return;
        }
    }
}

int stuck_reads_of(std::uint64_t device) {
    std::lock_guard guard(stuck_read_lock);
    for (const StuckRead& entry : stuck_reads) {
        if (entry.count > 0 && entry.device == device) return entry.count;
    }
    return 0;
}

std::uint64_t device_id_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    return S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
}

namespace {

// Hands the read to a worker; 0 once it runs, else the error of starting it.
int launch(const std::shared_ptr<TimedRead>& read, int fd, std::size_t size, off_t offset) {
    read->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (read->fd < 0) return errno != 0 ? errno : EIO;
    read->size = size;
    read->offset = offset;
    return start_worker(read);
}

// Waits for the worker until the deadline; 0 once the read finished in time (its own error is
// left in the record), else 110. A reply the worker has begun to send is always waited for.
int await(TimedRead& read, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock guard(read.lock);
    if (read.done_signal.wait_until(guard, deadline, [&] { return read.done || read.replying; })) {
        read.done_signal.wait(guard, [&] { return read.done; });
        return 0;
    }
    read.abandoned = true;
    guard.unlock();
    note_stuck_read(read.device, +1);
    return ETIMEDOUT;
}

}  // namespace

int start_timed_pread(int fd, std::size_t size, off_t offset, ReadBuffer buffer, std::shared_ptr<TimedRead>& read) {
    read.reset();
    std::uint64_t device = device_id_of(fd);
    if (stuck_reads_of(device) >= kMaxStuckReads) return EBUSY;
    auto record = std::make_shared<TimedRead>();
    record->device = device;
    record->buffer = buffer ? std::move(buffer) : ReadBuffer(static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1)));
    if (!record->buffer) return ENOMEM;
    int rc = launch(record, fd, size, offset);
    if (rc != 0) return rc;
    read = std::move(record);
    return 0;
}

int finish_timed_pread(const std::shared_ptr<TimedRead>& read, int timeout_ms, ReadBuffer& buffer, std::size_t& length) {
    length = 0;
    int rc = await(*read, timeout_ms);
    if (rc != 0) return rc;
    if (read->error != 0) return read->error;
    buffer = std::move(read->buffer);
    length = static_cast<std::size_t>(read->result_length);
    return 0;
}

int timed_pread(int fd, std::size_t size, off_t offset, int timeout_ms, unsigned char*& buffer,
                std::size_t& length) {
    buffer = nullptr;
    std::shared_ptr<TimedRead> read;
    int rc = start_timed_pread(fd, size, offset, nullptr, read);
    if (rc != 0) return rc;
    ReadBuffer data;
    rc = finish_timed_pread(read, timeout_ms, data, length);
    if (rc == 0) buffer = data.release();
    return rc;
}

bool ensure_body_pipe(BodyPipe& pipe, std::size_t piece) {
    if (pipe.wake < 0) {
        pipe.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (pipe.wake < 0) return false;
    }
    if (pipe.read_end >= 0) return true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    pipe.read_end = ends[0];
    pipe.write_end = ends[1];
    // Without the privilege to pass the system's limit the pipe gets the limit; whatever a read
    // cannot put into it goes behind it in a buffer.
    if (::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(2 * piece)) < 0)
        (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(piece));
    return true;
}

void close_body_pipe(BodyPipe& pipe) {
    if (pipe.read_end >= 0) ::close(pipe.read_end);
    if (pipe.write_end >= 0) ::close(pipe.write_end);
    if (pipe.wake >= 0) ::close(pipe.wake);
    pipe = BodyPipe{};
}

int start_pread_reply(FdOwner& file, std::uint64_t device, std::size_t size, off_t offset, int timeout_ms,
                      BodyPipe& pipe, const RawReplyTarget& target, std::shared_ptr<TimedRead>& started) {
    started.reset();
    if (stuck_reads_of(device) >= kMaxStuckReads) return EBUSY;
    auto read = std::make_shared<TimedRead>();
    read->device = device;
    read->pipe_in = pipe.write_end;
    read->close_pipe_in = false;
    read->pipe_out = pipe.read_end;
    read->reply = target;
    read->wake = pipe.wake;
    read->fd = file.release();
    read->size = size;
    read->offset = offset;
    read->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int rc = start_worker(read);
    if (rc != 0) {
        read->pipe_out = -1;  // still the connection's
        return rc;
    }
    started = std::move(read);
    return 0;
}

namespace {

void clear_wake(int wake) {
    std::uint64_t count = 0;
    (void)!::read(wake, &count, sizeof count);
}

// Waits for the worker of a reply read until its deadline: 0 once it finished (a reply it has
// begun to send is always waited for), else 110 with the read abandoned. The worker calls back
// only when it sent nothing; a reply it sent shows as the peer's next request (or its close),
// so a served read costs the connection no wake-up of its own.
int await_reply(TimedRead& read, int socket, bool peer_spoke) {
    std::unique_lock guard(read.lock);
    for (;;) {
        if (read.done) return 0;
        if (read.replying) {
            read.done_signal.wait(guard, [&] { return read.done; });
            return 0;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= read.deadline) {
            read.abandoned = true;
            read.close_pipe_in = true;  // both ends now go with the stuck read
            guard.unlock();
            note_stuck_read(read.device, +1);
            return ETIMEDOUT;
        }
        if (peer_spoke) {
            read.done_signal.wait_until(guard, read.deadline, [&] { return read.done || read.replying; });
            continue;
        }
        guard.unlock();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(read.deadline - now).count();
        pollfd watched[2] = {{socket, POLLIN, 0}, {read.wake, POLLIN, 0}};
        int n = ::poll(watched, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (n > 0 && watched[1].revents != 0) clear_wake(read.wake);
        if (n > 0 && watched[0].revents != 0) peer_spoke = true;
        if (n < 0 && errno != EINTR) peer_spoke = true;  // no poll: wait on the record alone
        guard.lock();
    }
}

}  // namespace

int settle_pread_reply(const std::shared_ptr<TimedRead>& read, BodyPipe& pipe, bool peer_spoke, std::size_t& length,
                       int& send_error) {
    length = 0;
    send_error = 0;
    int rc = await_reply(*read, read->reply.socket, peer_spoke);
    if (rc != 0) {
        // Stuck: the pipe's ends stay with the read, and the connection makes a new pipe next time.
        pipe.read_end = -1;
        pipe.write_end = -1;
        return rc;
    }
    read->pipe_out = -1;  // the connection's again
    if (read->error != 0) {
        // Nothing was sent; what a failed read may have left in the pipe must not reach the next
        // reply, so the next read gets a new pipe.
        close_body_pipe(pipe);
        return read->error;
    }
    length = static_cast<std::size_t>(read->result_length);
    send_error = read->send_error;
    return 0;
}

namespace {

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

struct ReadTestSettings {
    long long samples, sample_bytes, sequential_mib, timeout_ms, slow_ms, max_failures;
};

}  // namespace

int op_read_test(RequestContext& request, GuestReply& reply) {
    const char* device = form_text(request, "device");
    ReadTestSettings s{parse_int_clamped(form_value(request, "samples"), 64, 1, 1024),
                       parse_int_clamped(form_value(request, "sample_bytes"), 1048576, 4096, 1048576),
                       parse_int_clamped(form_value(request, "sequential_mib"), 64, 0, 4096),
                       parse_int_clamped(form_value(request, "timeout_ms"), 5000, 100, 120000),
                       parse_int_clamped(form_value(request, "slow_ms"), 1000, 10, 120000),
                       parse_int_clamped(form_value(request, "max_failures"), 8, 1, 1024)};
    struct stat st {};
    if (device == nullptr || ::stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) {
        set_reply_text("read_test requires a block device");
        return EINVAL;
    }
    FdOwner fd(::open(device, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        int rc = errno != 0 ? errno : EIO;
        set_reply_text("open %s failed: %s", device, std::strerror(rc));
        return rc;
    }
    off_t end = ::lseek(fd.fd, 0, SEEK_END);
    if (end < 4096) {
        set_reply_text("%s reports no usable size", device);
        return EIO;
    }
    long long size = end;
    long long sample_bytes = s.sample_bytes;
    if (size < sample_bytes) sample_bytes = size / 4096 * 4096;
    ::posix_fadvise(fd.fd, 0, 0, POSIX_FADV_DONTNEED);
    ::posix_fadvise(fd.fd, 0, 0, POSIX_FADV_RANDOM);

    ReplyBuffer buffer;
    bool ok = true;
    int successes = 0, errors = 0, timeouts = 0, slow = 0;
    bool aborted = false;
    long long total_bytes = 0, total_ms = 0;
    std::vector<long long> times;
    for (long long i = 0; i < s.samples; ++i) {
        long long offset = 0;
        if (s.samples > 1) {
            double spread = static_cast<double>(size - sample_bytes) * static_cast<double>(i) /
                            static_cast<double>(s.samples - 1);
            offset = static_cast<long long>(spread) / 4096 * 4096;
        }
        auto started = std::chrono::steady_clock::now();
        unsigned char* data = nullptr;
        std::size_t got = 0;
        int rc = timed_pread(fd.fd, static_cast<std::size_t>(sample_bytes), offset, static_cast<int>(s.timeout_ms),
                             data, got);
        long long ms = elapsed_ms(started);
        std::free(data);
        // A read that stops short of what was asked, before the device's end, met an unreadable
        // area: it is a failed read, not a good one.
        if (rc == 0 && (got == 0 || (static_cast<long long>(got) < sample_bytes &&
                                     offset + static_cast<long long>(got) < size)))
            rc = EIO;
        const char* result;
        bool busy = false;
        if (rc == ETIMEDOUT) {
            result = "timeout";
            ++timeouts;
        } else if (rc == EBUSY) {
            result = "busy";
            busy = true;
        } else if (rc == 0) {
            result = ms < s.slow_ms ? "ok" : "slow";
            if (ms >= s.slow_ms) ++slow;
            ++successes;
            total_bytes += static_cast<long long>(got);
            total_ms += ms;
            times.push_back(ms);
        } else {
            result = "error";
            ++errors;
        }
        ReplyBuffer line;
        bool first = true;
        bool line_ok = append_pair(line, first, read_test::kind, "sample") &&
                       append_int_pair(line, first, read_test::offset, offset) &&
                       append_int_pair(line, first, read_test::bytes, rc == 0 ? static_cast<long long>(got) : 0) &&
                       append_int_pair(line, first, read_test::ms, ms) &&
                       append_pair(line, first, read_test::result, result);
        if (line_ok && rc != 0) line_ok = append_pair(line, first, read_test::error, std::strerror(rc));
        ok = ok && line_ok && append_record_line(buffer, line.data, line.length);
        if (busy) {
            aborted = true;
            break;
        }
        if (i + 1 < s.samples && errors + timeouts >= s.max_failures) {
            aborted = true;
            break;
        }
    }

    long long sequential_bytes = 0;
    double sequential_mbps = 0;
    char sequential_error[256] = "";
    bool all_taken = !aborted && successes + errors + timeouts == s.samples;
    if (all_taken && errors == 0 && timeouts == 0 && s.sequential_mib != 0) {
        constexpr long long kMiB = 1048576;
        long long start = size / 2 / kMiB * kMiB;
        long long length = std::min(s.sequential_mib * kMiB, size - start);
        ::posix_fadvise(fd.fd, start, length, POSIX_FADV_SEQUENTIAL);
        auto began = std::chrono::steady_clock::now();
        while (sequential_bytes < length) {
            auto piece = static_cast<std::size_t>(std::min(kMiB, length - sequential_bytes));
            unsigned char* data = nullptr;
            std::size_t got = 0;
            int rc = timed_pread(fd.fd, piece, start + sequential_bytes, static_cast<int>(s.timeout_ms), data, got);
            std::free(data);
            if (rc == 0 && got < piece) rc = EIO;  // stopped short of the stretch's end
            if (rc != 0) {
                std::snprintf(sequential_error, sizeof sequential_error, "%s", std::strerror(rc));
                break;
            }
            sequential_bytes += static_cast<long long>(got);
        }
        long long ms = elapsed_ms(began);
        ::posix_fadvise(fd.fd, start, length, POSIX_FADV_DONTNEED);
        if (sequential_bytes >= 1 && ms >= 1) {
            sequential_mbps = static_cast<double>(sequential_bytes) / 1048576.0 / (static_cast<double>(ms) / 1000.0);
        }
    }
    int stuck = stuck_reads_of(device_id_of(fd.fd));
    ::close(fd.release());

    std::sort(times.begin(), times.end());
    long long median = times.empty() ? 0 : times[times.size() / 2];
    long long maximum = times.empty() ? 0 : times.back();
    double random_mbps = total_ms > 0 ? static_cast<double>(total_bytes) / 1048576.0 /
                                            (static_cast<double>(total_ms) / 1000.0)
                                      : 0;
    char random_text[64], sequential_text[64];
    std::snprintf(random_text, sizeof random_text, "%.2f", random_mbps);
    std::snprintf(sequential_text, sizeof sequential_text, "%.2f", sequential_mbps);
    ReplyBuffer line;
    bool first = true;
    bool line_ok = append_pair(line, first, read_test::kind, "summary") &&
                   append_pair(line, first, read_test::device, device) &&
                   append_int_pair(line, first, read_test::size, size) &&
                   append_int_pair(line, first, read_test::samples, successes + errors + timeouts) &&
                   append_int_pair(line, first, read_test::sample_bytes, sample_bytes) &&
                   append_int_pair(line, first, read_test::errors, errors) &&
                   append_int_pair(line, first, read_test::timeouts, timeouts) &&
                   append_int_pair(line, first, read_test::slow, slow) &&
                   append_int_pair(line, first, read_test::median_ms, median) &&
                   append_int_pair(line, first, read_test::max_ms, maximum) &&
                   append_pair(line, first, read_test::random_mbps, random_text) &&
                   append_pair(line, first, read_test::sequential_mbps, sequential_text) &&
                   append_int_pair(line, first, read_test::sequential_bytes, sequential_bytes) &&
                   append_pair(line, first, read_test::sequential_error, sequential_error) &&
                   append_int_pair(line, first, read_test::aborted, aborted ? 1 : 0) &&
                   append_int_pair(line, first, read_test::stuck_reads, stuck);
    ok = ok && line_ok && append_record_line(buffer, line.data, line.length);
    set_reply_text("read test %s: %d ok, %d errors, %d timeouts", device, successes, errors, timeouts);
    return take_reply_body(reply, buffer, ok);
}

}  // namespace vellumd
