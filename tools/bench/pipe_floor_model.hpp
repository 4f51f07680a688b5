// The floor the pipe's format allows on the cores this bench has: a model of the road in three
// processes with the project's own codec and the same frame, beside the same reads straight.
// A model agent answers each 1 MiB request from memory; the model relay receives the body into
// memory it keeps, encodes it into a JSON frame in pieces of 192 KiB of bytes and sends each; the
// reader receives the frame into memory it keeps and decodes the body. Straight, the reader
// receives the body from the model agent. The two take turns chunk by chunk, as the bench's warm
// passes do; what the road adds to that model is the engine's and the app's own work.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvproto/json_in_place.hpp"
#include "qvproto/json_value.hpp"

namespace bench {

namespace pipe_floor {

constexpr std::size_t kBody = 1 << 20;
constexpr std::size_t kPiece = 3 * 65536;
constexpr std::string_view kFront = R"({"ok":true,"code":0,"guestResponse":{"requestID":5,"command":10,"statusCode":0,"flags":2,"body":")";
constexpr std::string_view kBack = R"("}})";

inline bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline std::pair<int, int> socket_pair() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {-1, -1};
    int size = 4 << 20;
    for (int fd : ends) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    return {ends[0], ends[1]};
}

// Answers each 8-byte request with an 8-byte length and the body, until the peer leaves.
[[noreturn]] inline void agent(int fd) {
    std::vector<std::uint8_t> body(kBody);
    std::uint32_t x = 108;
    for (auto& b : body) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    std::uint64_t request = 0;
    while (read_all(fd, &request, sizeof request)) {
        const std::uint64_t length = kBody;
        if (!write_all(fd, &length, sizeof length) || !write_all(fd, body.data(), body.size())) break;
    }
    ::_exit(0);
}

// Passes each request on and answers with the body in a frame: the length, the kind, the JSON.
[[noreturn]] inline void relay(int app, int guest) {
    std::vector<std::uint8_t> body(kBody);
    const std::size_t letters = qvproto::base64_encoded_length(kBody);
    std::vector<char> piece(5 + kFront.size() + qvproto::base64_encoded_length(kPiece) + kBack.size());
    std::uint64_t request = 0;
    while (read_all(app, &request, sizeof request)) {
        std::uint64_t length = 0;
        if (!write_all(guest, &request, sizeof request) || !read_all(guest, &length, sizeof length) ||
            !read_all(guest, body.data(), length))
            break;
        const auto frame_length = static_cast<std::uint32_t>(1 + kFront.size() + letters + kBack.size());
        std::memcpy(piece.data(), &frame_length, 4);
        piece[4] = 2;
        std::memcpy(piece.data() + 5, kFront.data(), kFront.size());
        std::size_t filled = 5 + kFront.size();
        for (std::size_t done = 0; done < length;) {
            const std::size_t take = std::min(kPiece, length - done);
            qvproto::base64_encode_into(std::span(body).subspan(done, take), piece.data() + filled);
            filled += qvproto::base64_encoded_length(take);
            done += take;
            if (done == length) {
                std::memcpy(piece.data() + filled, kBack.data(), kBack.size());
                filled += kBack.size();
            }
            if (!write_all(app, piece.data(), filled)) ::_exit(1);
            filled = 0;
        }
    }
    ::_exit(0);
}

struct Figures {
    double straight_s = -1;
    double relayed_s = -1;
};

// `bytes` read in 1 MiB chunks each way, in turns; negative figures when a read failed.
inline Figures measure(std::uint64_t bytes) {
    Figures figures;
    auto [straight, straight_agent] = socket_pair();
    auto [relayed, relay_app] = socket_pair();
    auto [relay_guest, relayed_agent] = socket_pair();
    std::vector<pid_t> children;
    auto start = [&children](auto body) {
        const pid_t pid = ::fork();
        if (pid == 0) body();
        children.push_back(pid);
    };
    start([&] { agent(straight_agent); });
    start([&] { agent(relayed_agent); });
    start([&] { relay(relay_app, relay_guest); });
    for (int fd : {straight_agent, relayed_agent, relay_app, relay_guest}) ::close(fd);

    using Clock = std::chrono::steady_clock;
    Clock::duration straight_time{}, relayed_time{};
    qvproto::Bytes body(kBody);
    std::unique_ptr<char[]> text;
    std::size_t text_size = 0;
    bool ok = true;
    for (std::uint64_t done = 0; ok && done < bytes; done += kBody) {
        const std::uint64_t request = done;
        const auto t0 = Clock::now();
        std::uint64_t length = 0;
        ok = write_all(straight, &request, sizeof request) && read_all(straight, &length, sizeof length) &&
             length == kBody && read_all(straight, body.data(), length);
        const auto t1 = Clock::now();
        std::uint32_t frame_length = 0;
        ok = ok && write_all(relayed, &request, sizeof request) && read_all(relayed, &frame_length, 4);
        if (ok && text_size < frame_length) {
            text = std::make_unique_for_overwrite<char[]>(frame_length);
            text_size = frame_length;
        }
        ok = ok && read_all(relayed, text.get(), frame_length);
        if (ok) {
            const std::string_view frame(text.get() + 1, frame_length - 1);
            const std::size_t from = kFront.size();
            const std::size_t to = frame.find('"', from);
            ok = to != std::string_view::npos && qvproto::base64_decode_into(frame.substr(from, to - from), body) &&
                 body.size() == kBody;
        }
        const auto t2 = Clock::now();
        straight_time += t1 - t0;
        relayed_time += t2 - t1;
    }
    // Each model process holds the others' ends too, so none sees the end of its stream: they go
    // by signal.
    for (int fd : {straight, relayed}) ::close(fd);
    for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (!ok) return figures;
    figures.straight_s = std::chrono::duration<double>(straight_time).count();
    figures.relayed_s = std::chrono::duration<double>(relayed_time).count();
    return figures;
}

}  // namespace pipe_floor

}  // namespace bench
