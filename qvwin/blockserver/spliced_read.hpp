// A read reply whose data goes from the disk's page cache into the socket through a pipe: the
// kernel copies it once, into the socket, instead of into a buffer and out of it again. Only for
// disks read through the page cache and for reads that fit the pipe; anything else, and any
// failure before the reply's first byte left, is served by the buffered road, which answers
// errors as the disk gives them.
#pragma once

#include <signal.h>

#include <cstdint>
#include <mutex>

#include "qvwin/blockserver/nbd_io.hpp"
#include "qvwin/streams/hvsock.hpp"

namespace qvwin {

class SplicePipe {
  public:
    SplicePipe() = default;
    ~SplicePipe();
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

    // The pipe for reads from `disk_fd`; unusable when the disk bypasses the page cache or no
    // pipe of the size could be had.
    void open_for(int disk_fd);
    bool usable() const { return write_fd_ >= 0; }
    std::uint32_t capacity() const { return capacity_; }

    int read_fd() const { return read_fd_; }
    int write_fd() const { return write_fd_; }
    // Drops what a failed reply left in the pipe; closes it when even that fails.
    void empty_out();
    void close();

  private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::uint32_t capacity_ = 0;
};

// SIGPIPE blocked on this thread while the object lives (a spliced reply raises it at a socket
// whose peer is gone); one left pending is taken back before the mask is restored.
class SigpipeBlock {
  public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t before_{};
    bool blocked_ = false;
};

enum class SplicedRead {
    Sent,        // the whole reply left
    NotTaken,    // nothing left: serve it the buffered way
    SendFailed,  // the socket failed; the connection is over
};

// Serves a read job through the pipe. The reply's header and data leave under `reply_lock`, so
// no other reply comes between them. Counts the read in the stats when it was sent.
SplicedRead serve_read_spliced(NbdJob& job, RawDisk& disk, int disk_fd, SplicePipe& pipe, HvSocket& socket,
                               std::mutex& reply_lock, LockedStats& stats);

}  // namespace qvwin
