// Many streams over one serial line: the console port of a VM without vsock, between the guest's
// relay and its launcher on the host. The guest opens each stream; the host's side makes a
// stream of its own for it. A frame is a 12-byte header (stream id, kind, payload length; all
// little-endian) and its payload:
//   Open    the guest opened the stream (only the guest sends it)
//   Data    bytes of the stream, at most kMaxPayload
//   Credit  the receiver passed on as many bytes of the stream as its 4-byte payload says
//   End     the sender's direction ended (a half close)
//   Reset   the stream ended both ways
// A side sends at most kWindow bytes of a stream the other has not credited: a stalled stream
// holds no other back, and no side keeps more than kWindow of one. Credits come in steps of
// kCreditStep.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace guest {

class PortStreams {
  public:
    static constexpr std::uint32_t kMaxPayload = 64 * 1024;
    static constexpr std::size_t kWindow = 2 * 1024 * 1024;
    static constexpr std::size_t kHeader = 12;
    // A receiver credits a stream once it passed on this much: each frame to a guest costs QEMU's
    // main loop a round and the guest an interrupt.
    static constexpr std::size_t kCreditStep = kWindow / 2;
    enum Kind : std::uint16_t { kOpen = 1, kData = 2, kCredit = 3, kEnd = 4, kReset = 5 };

    // The port is made non-blocking; `max_streams` bounds the streams alive at once.
    PortStreams(int port, std::size_t max_streams) : port_(port), max_streams_(max_streams) {
        ::fcntl(port_, F_SETFL, ::fcntl(port_, F_GETFL) | O_NONBLOCK);
    }
    PortStreams(const PortStreams&) = delete;
    PortStreams& operator=(const PortStreams&) = delete;
    ~PortStreams() {
        for (auto& [id, stream] : streams_) ::close(stream.fd);
    }

    // For an Open of the other side: the local stream that carries it, or -1 to refuse it.
    std::function<int()> on_open;

    // Takes a local stream and opens it at the other side; false (fd untouched) when full.
    bool open(int fd) {
        if (streams_.size() >= max_streams_) return false;
        const std::uint32_t id = next_id_++;
        widen(fd);
        streams_[id].fd = fd;
        queue(id, kOpen, nullptr, 0);
        return true;
    }

    std::size_t streams() const { return streams_.size(); }

    // One round of waiting and moving bytes, also for `extra` (readable: extra_ready); false
    // once the port ended, broke, or the other side broke the framing.
    bool step(int extra, bool& extra_ready, int timeout_ms = -1) {
        extra_ready = false;
        std::vector<pollfd> fds{{port_, static_cast<short>(POLLIN | (backlog() > 0 ? POLLOUT : 0)), 0},
                                {extra, POLLIN, 0}};
        std::vector<std::uint32_t> ids;
        for (auto& [id, stream] : streams_) {
            short events = 0;
            if (stream.reading && stream.window > 0 && backlog() < kPortBacklog) events |= POLLIN;
            if (stream.out.size() > stream.out_done) events |= POLLOUT;
            fds.push_back({events != 0 ? stream.fd : -1, events, 0});
            ids.push_back(id);
        }
        int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0) return errno == EINTR;
        extra_ready = fds[1].revents != 0;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!read_port()) return false;
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (fds[2 + i].revents == 0) continue;
            auto found = streams_.find(ids[i]);
            if (found != streams_.end()) read_stream(found->first, found->second);
        }
        flush_streams();
        return write_port();
    }

  private:
    static constexpr std::size_t kPortBacklog = 4 * 1024 * 1024;
    static constexpr std::size_t kPortRead = 1024 * 1024;
    static constexpr std::size_t kPage = 4096;
    static constexpr std::size_t kPortChunk = 64 * kPage;

    struct Stream {
        int fd = -1;
        std::string out;  // bytes of the other side not yet written to fd
        std::size_t out_done = 0;
        std::size_t window = kWindow;  // what may still be sent before a credit
        std::size_t uncredited = 0;    // bytes passed on that the other side has not been told of
        bool reading = true;           // fd has not ended (no End sent)
        bool remote_ended = false;     // End received
        bool write_shut = false;
    };

    static void put32(char* at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (8 * i));
    }
    static std::uint32_t get32(const char* at) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
        return value;
    }

    // A window passed on to a local stream in one round, not one per socket buffer. Beyond the
    // system's cap only root may go.
    static void widen(int fd) {
        int bytes = static_cast<int>(kWindow);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }

    std::size_t backlog() const { return port_out_.size() - port_out_done_; }

    void queue(std::uint32_t id, Kind kind, const char* payload, std::uint32_t length) {
        char header[kHeader];
        put32(header, id);
        put32(header + 4, kind);
        put32(header + 8, length);
        port_out_.append(header, kHeader);
        if (payload != nullptr) port_out_.append(payload, length);
    }

    void drop(std::map<std::uint32_t, Stream>::iterator stream, bool tell) {
        if (tell) queue(stream->first, kReset, nullptr, 0);
        ::close(stream->second.fd);
        streams_.erase(stream);
    }

    bool read_port() {
        // A guest's console port gives at most one buffer, a page, per read: a readv of pages
        // takes many in one call, and each lands where its frame is parsed, without a copy.
        for (std::size_t taken = 0; taken < kPortRead;) {
            const std::size_t at = port_in_.size();
            ssize_t n = -1;
            port_in_.resize_and_overwrite(at + kPortChunk, [&](char* bytes, std::size_t) {
                iovec pages[kPortChunk / kPage];
                for (std::size_t i = 0; i < kPortChunk / kPage; ++i) pages[i] = {bytes + at + i * kPage, kPage};
                n = ::readv(port_, pages, kPortChunk / kPage);
                return at + (n > 0 ? static_cast<std::size_t>(n) : 0);
            });
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (n < 0) break;
            if (n == 0) {
                if (taken > 0) break;
                return false;
            }
            taken += static_cast<std::size_t>(n);
        }
        std::size_t at = 0;
        while (port_in_.size() - at >= kHeader) {
            const char* header = port_in_.data() + at;
            const std::uint32_t length = get32(header + 8);
            if (length > kMaxPayload) return false;
            if (port_in_.size() - at < kHeader + length) break;
            take_frame(get32(header), get32(header + 4), header + kHeader, length);
            at += kHeader + length;
        }
        port_in_.erase(0, at);
        return true;
    }

    void take_frame(std::uint32_t id, std::uint32_t kind, const char* payload, std::uint32_t length) {
        auto stream = streams_.find(id);
        if (kind == kOpen) {
            if (stream != streams_.end() || streams_.size() >= max_streams_ || !on_open)
                return queue(id, kReset, nullptr, 0);
            int fd = on_open();
            if (fd < 0) return queue(id, kReset, nullptr, 0);
            streams_[id].fd = fd;
            return;
        }
        // A stream that ended here may still have frames on their way.
        if (stream == streams_.end()) return;
        Stream& s = stream->second;
        switch (kind) {
            case kData:
                // Beyond the window (what is queued or passed on uncredited), or after its end:
                // the other side broke the stream.
                if (s.remote_ended || s.out.size() - s.out_done + s.uncredited + length > kWindow)
                    return drop(stream, true);
                // With nothing queued before them, the bytes go straight on; what the stream does
                // not take yet waits.
                if (s.out_done == s.out.size()) {
                    ssize_t n;
                    do n = ::send(s.fd, payload, length, MSG_DONTWAIT | MSG_NOSIGNAL);
                    while (n < 0 && errno == EINTR);
                    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return drop(stream, true);
                    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
                    s.uncredited += sent;
                    payload += sent;
                    length -= static_cast<std::uint32_t>(sent);
                }
                s.out.append(payload, length);
                return;
            case kCredit: {
                if (length != 4) return drop(stream, true);
                const std::uint32_t passed = get32(payload);
                s.window = passed > kWindow - s.window ? kWindow : s.window + passed;
                return;
            }
            case kEnd:
                s.remote_ended = true;
                return;
            default:
                return drop(stream, kind != kReset);
        }
    }

    // Reads the stream until it is empty, its window is spent or the port's backlog is full: a
    // round of polling per frame costs more than the bytes under emulation. The bytes land in the
    // port's backlog behind their header, without a copy between.
    void read_stream(std::uint32_t id, Stream& s) {
        while (s.reading && s.window > 0 && backlog() < kPortBacklog) {
            const std::size_t want = s.window < kMaxPayload ? s.window : kMaxPayload;
            const std::size_t at = port_out_.size();
            ssize_t n = -1;
            port_out_.resize_and_overwrite(at + kHeader + want, [&](char* bytes, std::size_t) {
                n = ::recv(s.fd, bytes + at + kHeader, want, MSG_DONTWAIT);
                return at + (n > 0 ? kHeader + static_cast<std::size_t>(n) : 0);
            });
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0) return drop(streams_.find(id), true);
            if (n == 0) {
                s.reading = false;
                return queue(id, kEnd, nullptr, 0);
            }
            s.window -= static_cast<std::size_t>(n);
            put32(port_out_.data() + at, id);
            put32(port_out_.data() + at + 4, kData);
            put32(port_out_.data() + at + 8, static_cast<std::uint32_t>(n));
        }
    }

    // Writes what came for each stream, credits it, passes ends on and lets finished streams go.
    void flush_streams() {
        for (auto stream = streams_.begin(); stream != streams_.end();) {
            Stream& s = stream->second;
            std::size_t written = 0;
            bool broken = false;
            while (s.out_done < s.out.size()) {
                ssize_t n = ::send(s.fd, s.out.data() + s.out_done, s.out.size() - s.out_done,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    broken = errno != EAGAIN && errno != EWOULDBLOCK;
                    break;
                }
                s.out_done += static_cast<std::size_t>(n);
                written += static_cast<std::size_t>(n);
            }
            if (broken) {
                drop(stream++, true);
                continue;
            }
            if (s.out_done == s.out.size()) {
                s.out.clear();
                s.out_done = 0;
            } else if (s.out_done >= kWindow) {
                s.out.erase(0, s.out_done);
                s.out_done = 0;
            }
            // In steps: the sender stalls only once a whole window is out.
            s.uncredited += written;
            if (s.uncredited >= kCreditStep) {
                char passed[4];
                put32(passed, static_cast<std::uint32_t>(s.uncredited));
                queue(stream->first, kCredit, passed, 4);
                s.uncredited = 0;
            }
            const bool drained = s.out.empty();
            if (drained && s.remote_ended && !s.write_shut) {
                ::shutdown(s.fd, SHUT_WR);
                s.write_shut = true;
            }
            if (drained && s.write_shut && !s.reading) {
                ::close(s.fd);
                stream = streams_.erase(stream);
                continue;
            }
            ++stream;
        }
    }

    bool write_port() {
        while (backlog() > 0) {
            ssize_t n = ::write(port_, port_out_.data() + port_out_done_, backlog());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (n < 0) {
                if (port_out_done_ >= kPortBacklog) {
                    port_out_.erase(0, port_out_done_);
                    port_out_done_ = 0;
                }
                return true;
            }
            port_out_done_ += static_cast<std::size_t>(n);
        }
        port_out_.clear();
        port_out_done_ = 0;
        return true;
    }

    const int port_;
    const std::size_t max_streams_;
    std::map<std::uint32_t, Stream> streams_;
    std::uint32_t next_id_ = 1;
    std::string port_in_;
    std::string port_out_;
    std::size_t port_out_done_ = 0;
};

}  // namespace guest
