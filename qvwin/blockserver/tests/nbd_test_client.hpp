// Test support: the client side of the block server's transmission phase, with requests
// in flight tracked by handle so that out-of-order read replies are read whole.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "qvproto/byte_order.hpp"

namespace qvwin::testing {

// One decoded reply. `data` is filled for a successful read alone; after an error, or for a handle
// with no pending read, it stays empty.
struct NbdReply {
    std::uint32_t magic = 0;
    std::uint32_t error = 0;
    std::uint64_t handle = 0;
    std::vector<std::uint8_t> data;
};

// Owns the socket it is given. Sending and receiving share `pending_reads_`, because a reply
// header carries the handle but not the length of the data behind it.
class NbdTestClient {
public:
    explicit NbdTestClient(int fd) : fd_(fd) {}
    NbdTestClient(const NbdTestClient&) = delete;
    NbdTestClient& operator=(const NbdTestClient&) = delete;
    ~NbdTestClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // With -1 stored, a second call, or the destructor after an explicit close, does nothing.
        fd_ = -1;
    }
    int fd() const { return fd_; }

    static std::vector<std::uint8_t> request(std::uint16_t type, std::uint64_t handle,
                                             std::uint64_t offset, std::uint32_t length,
                                             std::uint16_t flags = 0,
                                             std::uint32_t magic = 0x25609513) {
        // The header is 28 bytes, big-endian: 4 + 2 + 2 + 8 + 8 + 4.
        std::vector<std::uint8_t> r(28);
        put(r.data(), magic, 4);
        put(r.data() + 4, flags, 2);
        put(r.data() + 6, type, 2);
        put(r.data() + 8, handle, 8);
        put(r.data() + 16, offset, 8);
        put(r.data() + 24, length, 4);
        return r;
    }

    bool send(std::uint16_t type, std::uint64_t handle, std::uint64_t offset, std::uint32_t length,
              std::span<const std::uint8_t> data = {}, std::uint16_t flags = 0) {
        // Type 0 is a read. Reusing a handle whose read is still in flight overwrites the noted
        // length, so pending reads need distinct handles.
        if (type == 0) pending_reads_[handle] = length;
        auto r = request(type, handle, offset, length, flags);
        return send_raw(r) && send_raw(data);
    }

    bool send_raw(std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // The kernel may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL makes a
            // send to a closed peer return an error where SIGPIPE would end the test process.
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One reply; a successful read's data follows its header.
    std::optional<NbdReply> reply() {
        std::uint8_t h[16];
        if (!recv_all(h, sizeof h)) return std::nullopt;
        NbdReply r;
        r.magic = static_cast<std::uint32_t>(get(h, 4));
        r.error = static_cast<std::uint32_t>(get(h + 4, 4));
        r.handle = get(h + 8, 8);
        // With reads 7 (512 bytes) and 8 (4096 bytes) in flight, a reply for 8 may come first; its
        // handle selects 4096, so the next header is read from the right place.
        auto it = pending_reads_.find(r.handle);
        if (it != pending_reads_.end()) {
            if (r.error == 0) {
                r.data.resize(it->second);
                if (!recv_all(r.data.data(), r.data.size())) return std::nullopt;
            }
            // A read answered with an error is finished too, so its entry goes in both cases.
            pending_reads_.erase(it);
        }
        return r;
    }

    // The server closed the connection without sending anything more.
    bool closed_by_server(int timeout_ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return false;
        std::uint8_t b;
        // Zero means end of stream. If data was waiting instead, one byte of it has been consumed
        // and later replies can't be read whole.
        return ::recv(fd_, &b, 1, 0) == 0;
    }

private:
    static void put(std::uint8_t* p, std::uint64_t v, int n) { qvproto::put_be(p, v, n); }
    static std::uint64_t get(const std::uint8_t* p, int n) { return qvproto::get_be(p, n); }
    bool recv_all(std::uint8_t* p, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = ::recv(fd_, p + done, n - done, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_;
    std::map<std::uint64_t, std::uint32_t> pending_reads_;
};

}  // namespace qvwin::testing
