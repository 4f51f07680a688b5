#include "qvwin/blockserver/block_server.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qvproto/byte_order.hpp"
#include "qvwin/blockserver/spliced_read.hpp"
#include "qvwin/streams/hvsock_buffers.hpp"

namespace qvwin {
namespace {

using qvproto::be16;
using qvproto::be32;
using qvproto::be64;

using Clock = std::chrono::steady_clock;

// Larger buffers are freed once their request is answered.
constexpr std::size_t kKeptBufferBytes = (4u << 20) + 8192;
// Room for several 1 MiB read replies in the connection's send queue.
constexpr int kReplySendBuffer = 4 << 20;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// What the disk workers of one connection share. The workers take turns reading the next
// request (under read_lock) and each serves the one it read: a request reaches the disk
// without passing from one thread to another, which for small reads costs more than the read.
struct Connection {
    Connection(HvSocket& s, RawDisk& d) : socket(s), disk(d) {}
    HvSocket& socket;
    RawDisk& disk;
    LockedStats stats;
    std::mutex read_lock;
    bool ended = false;  // under read_lock
    std::string end_reason;  // under read_lock
    std::mutex reply_lock;
    std::atomic<bool> reply_failed{false};
    InFlightCounter in_flight;

    // One whole reply; replies from different threads never interleave.
    std::expected<void, qvproto::IoError> send_reply(std::span<const std::uint8_t> bytes) {
        std::lock_guard g(reply_lock);
        return qvproto::write_all(socket, std::as_bytes(bytes));
    }
};

bool in_range(std::uint64_t offset, std::uint32_t length, std::uint64_t size) {
    return length <= size && offset <= size - length;
}

// Flush, trim and unknown commands are answered by the reading worker.
std::uint32_t flush_disk(Connection& c) {
    auto t0 = Clock::now();
    c.in_flight.wait_io_idle();  // every earlier read and write has been answered
    bool ok = true;
    // A disk that is not writable has nothing to flush; it is never touched.
    if (c.disk.writable) {
        PendingIoTicket waiting(c.disk.pending);
        ok = note_io_result(c.disk, ::fdatasync(c.disk.handle.get()) == 0);
    }
    std::lock_guard g(c.stats.lock);
    c.stats.stats.disk_io_seconds += seconds_since(t0);
    ++c.stats.stats.flushes;
    if (!ok) {
        record_error(c.stats.stats, "flush", 0, 0, true,
                     c.disk.last_error.load(std::memory_order_relaxed));
        c.disk.write_failures.fetch_add(1, std::memory_order_relaxed);
        return kNbdReplyIoError;
    }
    return kNbdReplyOk;
}

// Reads requests until one is a read or a write, which is left in job (with its write data)
// and counted in flight; answers the others. An end of the connection is its reason.
std::optional<std::string> read_next_job(Connection& c, NbdJob& job) {
    std::array<std::uint8_t, kNbdRequestSize> req{};
    for (;;) {
        if (c.reply_failed.load()) return "sending a reply failed";
        auto got = qvproto::read_exact(c.socket, std::as_writable_bytes(std::span(req)));
        if (!got) return fmt::format("connection closed ({})", got.error().to_string());
        std::uint32_t magic = be32(req.data());
        if (magic != kNbdRequestMagic) return fmt::format("bad request magic 0x{:08x}", magic);
        std::uint16_t flags = be16(req.data() + 4);
        std::uint16_t type = be16(req.data() + 6);
        std::array<std::uint8_t, 8> handle{};
        std::memcpy(handle.data(), req.data() + 8, 8);
        std::uint64_t offset = be64(req.data() + 16);
        std::uint32_t length = be32(req.data() + 24);

        std::uint32_t error = kNbdReplyOk;
        switch (type) {
        case kNbdCmdRead:
        case kNbdCmdWrite: {
            if (length > kNbdMaxRequestBytes) return fmt::format("request of {} bytes", length);
            job.type = type;
            job.flags = flags;
            job.handle = handle;
            job.offset = offset;
            job.length = length;
            // A read gets its buffer only when it is served the buffered way: a spliced read
            // needs none, and a zero-filled one would be paid for by every worker.
            if (type == kNbdCmdWrite) {
                job.header_index = prepare_request_buffer(job.buffer, length);
                auto payload = std::span(job.buffer).subspan(
                    job.header_index + kNbdReplyHeaderSize, length);
                auto data = qvproto::read_exact(c.socket, std::as_writable_bytes(payload));
                if (!data)
                    return fmt::format("connection closed while receiving write data ({})",
                                       data.error().to_string());
            }
            job.in_range = in_range(offset, length, c.disk.size);
            c.in_flight.io_begin();
            return std::nullopt;
        }
        case kNbdCmdDisconnect:
            c.in_flight.wait_io_idle();
            return "guest disconnected";
        case kNbdCmdFlush:
            error = flush_disk(c);
            break;
        case kNbdCmdTrim: {
            auto t0 = Clock::now();
            {
                std::lock_guard g(c.stats.lock);
                c.stats.stats.disk_io_seconds += seconds_since(t0);
            }
            error = c.disk.writable ? kNbdReplyOk : kNbdReplyNotPermitted;
            break;
        }
        default: {
            std::lock_guard g(c.stats.lock);
            ++c.stats.stats.errors;
            error = kNbdReplyInvalid;
            break;
        }
        }
        std::array<std::uint8_t, kNbdReplyHeaderSize> reply{};
        write_reply_header(reply.data(), error, handle);
        auto sent = c.send_reply(reply);
        if (!sent) return fmt::format("sending a reply failed ({})", sent.error().to_string());
    }
}

void nbd_disk_worker(Connection& c) {
    std::optional<Fd> own = open_disk_handle(c.disk);
    std::optional<int> handle;
    if (own) handle = own->get();
    const SigpipeBlock sigpipe;
    SplicePipe pipe;
    pipe.open_for(handle.value_or(c.disk.handle.get()));
    NbdJob job;
    for (;;) {
        {
            std::lock_guard reading(c.read_lock);
            if (c.ended) return;
            if (auto end = read_next_job(c, job)) {
                c.ended = true;
                c.end_reason = std::move(*end);
                return;
            }
        }
        const SplicedRead spliced = serve_read_spliced(job, c.disk, handle.value_or(c.disk.handle.get()), pipe,
                                                       c.socket, c.reply_lock, c.stats);
        if (spliced != SplicedRead::NotTaken) {
            if (spliced == SplicedRead::SendFailed) c.reply_failed.store(true);
            c.in_flight.io_done();
            continue;
        }
        if (job.type == kNbdCmdRead) job.header_index = prepare_request_buffer(job.buffer, job.length);
        auto [start, end] = serve_disk_request(job, c.disk, handle, c.stats);
        if (!c.send_reply(std::span(job.buffer).subspan(start, end - start)))
            c.reply_failed.store(true);
        c.in_flight.io_done();
        if (job.buffer.size() > kKeptBufferBytes) job.buffer = {};
    }
}

}  // namespace

NbdServeResult serve_nbd(HvSocket& connection, RawDisk& disk) {
    Connection c(connection, disk);
    set_send_buffer_size(connection, kReplySendBuffer);
    std::vector<std::thread> workers;
    workers.reserve(kNbdDiskWorkers - 1);
    for (unsigned i = 1; i < kNbdDiskWorkers; ++i) {
        try {
            workers.emplace_back(nbd_disk_worker, std::ref(c));
        } catch (const std::system_error&) {
            break;  // fewer workers serve as well; this thread is one of them
        }
    }
    nbd_disk_worker(c);
    for (auto& w : workers) w.join();
    NbdServeResult result;
    result.end_reason = std::move(c.end_reason);
    std::lock_guard g(c.stats.lock);
    result.stats = std::move(c.stats.stats);
    return result;
}

void nbd_connection_thread(std::string label, std::shared_ptr<HvSocket> listener,
                           std::shared_ptr<NbdConnectionSlot> slot, std::shared_ptr<RawDisk> disk,
                           std::shared_ptr<EngineLog> log) {
    auto accepted = hvsock_accept(*listener);
    if (!accepted) return;
    auto connection = std::make_shared<HvSocket>(std::move(*accepted));
    {
        std::lock_guard g(slot->lock);
        slot->connection = connection;
    }
    auto start = Clock::now();
    NbdServeResult r = serve_nbd(*connection, *disk);
    const NbdStats& s = r.stats;
    std::string first_error = s.first_error.empty() ? std::string()
                                                    : fmt::format("; first error: {}", s.first_error);
    log_line(*log,
             fmt::format("{}: NBD ended after {:.0f} s ({}): read {} MiB in {} requests, wrote {} "
                         "MiB in {}, {} flushes, {} errors, {:.1f} s in disk I/O, {} Windows "
                         "volume(s) locked{}",
                         label, seconds_since(start), r.end_reason, s.bytes_read / 1'048'576,
                         s.reads, s.bytes_written / 1'048'576, s.writes, s.flushes, s.errors,
                         s.disk_io_seconds, locked_volume_count(*disk), first_error));
}

}  // namespace qvwin
