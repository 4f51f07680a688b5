/*
 * Reads an exact byte range by repeating pread, which leaves the descriptor's own file position
 * alone.
 */
#include "guest/agent/core/pread_full.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vellumd {

int pread_full(int fd, void* buffer, std::size_t count, off_t offset) {
    if (count == 0) return 0;
    // A negative offset is ruled out first, so the subtraction can't overflow.
    if (offset < 0 || count > static_cast<std::size_t>(LLONG_MAX) ||
        static_cast<long long>(count) > LLONG_MAX - offset) {
        return EINVAL;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, out + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno != 0 ? errno : EIO;
        }
        // End of file before count bytes; going on would loop forever.
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace vellumd
