// Reads with a deadline: the read runs on a worker and the request stops waiting at the deadline,
// so a failing disk cannot hang a request; reads still stuck are counted per device.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vellumd {

inline constexpr int kMaxStuckReads = 16;

// 0 with a malloc'd buffer (freed by the caller) and its length; 16, 110, 12 or the read's error.
int timed_pread(int fd, std::size_t size, off_t offset, int timeout_ms, unsigned char*& buffer,
                std::size_t& length);
// The same read, but the worker moves the data into the pipe behind pipe_in (taken over and
// closed when the read is done with it); 0 with the number of bytes waiting in the pipe. A read
// that stays stuck holds the pipe, so closing pipe_out would wait for it: after a time-out the
// read keeps pipe_out too, closes it when it returns, and pipe_out is set to -1.
int timed_pread_to_pipe(int fd, std::size_t size, off_t offset, int timeout_ms, int pipe_in, int& pipe_out,
                        std::size_t& length);
void note_stuck_read(std::uint64_t device, int delta);
int stuck_reads_of(std::uint64_t device);
std::uint64_t device_id_of(int fd);
int pread_full(int fd, void* buffer, std::size_t count, off_t offset);

}  // namespace vellumd
