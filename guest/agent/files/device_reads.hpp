// Reads with a deadline: the read runs on a worker and the request stops waiting at the deadline,
// so a failing disk cannot hang a request; reads still stuck are counted per device.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/files/served_paths.hpp"

namespace vellumd {

struct TimedRead;
using ReadBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

inline constexpr int kMaxStuckReads = 16;

// 0 with a malloc'd buffer (freed by the caller) and its length; 16, 110, 12 or the read's error.
int timed_pread(int fd, std::size_t size, off_t offset, int timeout_ms, unsigned char*& buffer,
                std::size_t& length);
// A timed read started now and waited for later, so the caller can work meanwhile. The buffer
// (at least size bytes, or none to have one made) is the read's until it is handed back.
int start_timed_pread(int fd, std::size_t size, off_t offset, ReadBuffer buffer, std::shared_ptr<TimedRead>& read);
// Waits up to timeout_ms from now: 0 with the buffer back and the bytes read, or the error as
// timed_pread gives it (after a time-out the buffer stays with the stuck read).
int finish_timed_pread(const std::shared_ptr<TimedRead>& read, int timeout_ms, ReadBuffer& buffer, std::size_t& length);

// Makes the connection's body pipe when it has none, as large as the system allows up to a whole
// piece with a page to spare, and the eventfd its read workers call back through; false when the
// system gives neither.
bool ensure_body_pipe(BodyPipe& pipe, std::size_t piece);
void close_body_pipe(BodyPipe& pipe);

// Where a raw reply goes when the read worker sends it itself.
struct RawReplyTarget {
    int socket = -1;
    std::uint32_t request_id = 0;
    std::uint16_t opcode = 0;
};

// readFile's road, in two steps so the request changes threads once. The start hands the file
// (taken from its owner) to a worker, which splices the range into the connection's body pipe
// (what the pipe cannot hold is read into a buffer behind it) and, when the read succeeded
// before the deadline, sends the raw reply itself. 0 once the worker runs, else the error of
// starting it (16 for a device with too many stuck reads).
int start_pread_reply(FdOwner& file, std::uint64_t device, std::size_t size, off_t offset, int timeout_ms,
                      BodyPipe& pipe, const RawReplyTarget& target, std::shared_ptr<TimedRead>& started);
// Called when the connection needs its socket again: waits until the worker is done, the peer
// has spoken (`peer_spoke`: its next request was already read) or the deadline has passed. 0
// when the read succeeded: length is what was read and send_error the error that broke sending
// it (0 when it went out). Otherwise nothing was sent and the result is timed_pread's; a read
// that timed out keeps the pipe, whose ends are then -1.
int settle_pread_reply(const std::shared_ptr<TimedRead>& read, BodyPipe& pipe, bool peer_spoke, std::size_t& length,
                       int& send_error);
void note_stuck_read(std::uint64_t device, int delta);
int stuck_reads_of(std::uint64_t device);
std::uint64_t device_id_of(int fd);

}  // namespace vellumd
