#include "engine/core/request_frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <atomic>
#include <optional>
#include <span>
#include <chrono>
#include <utility>
#include <vector>

#include "engine/core/client_limits.hpp"
#include "qvwin/base/win_error.hpp"

namespace engine {

namespace {

// A frame's buffer starts at the small size and doubles as its bytes come in, so what a frame
// holds follows what arrived, never the length it announced.
constexpr std::size_t kFirstFrameChunk = kSmallRequest;

// What a buffer of `capacity` bytes is charged: twice what lies beyond the small size.
std::uint64_t charge_of(std::size_t capacity) {
    return capacity > kSmallRequest ? 2 * std::uint64_t{capacity - kSmallRequest} : 0;
}

// Reads and drops the rest of a frame that found no room, so the connection can go on.
std::expected<void, qvproto::IoError> skip_bytes(RequestStream& stream, std::size_t left) {
    std::vector<std::byte> scratch(std::min(left, kSmallRequest));
    while (left > 0) {
        auto got = qvproto::read_exact(stream, std::span(scratch).first(std::min(left, scratch.size())));
        if (!got) return got;
        left -= std::min(left, scratch.size());
    }
    return {};
}

std::unexpected<ConnectionEnd> client_gone() { return std::unexpected(ConnectionEnd{}); }

}  // namespace

std::expected<RequestFrame, ConnectionEnd> read_request_frame(EngineState& engine, RequestStream& stream, uid_t user) {
    // Waiting for the next request has no limit; once its first byte is in, the rest has one.
    std::array<unsigned char, 4> length_bytes{};
    stream.set_deadline(std::nullopt);
    if (!qvproto::read_exact(stream, std::as_writable_bytes(std::span(length_bytes).first(1))))
        return client_gone();
    const auto limit = engine.request_frame_limit;
    auto deadline = std::chrono::steady_clock::now() + limit;
    stream.set_deadline(deadline);
    // A read that ran out of time is the client's fault and logged; any other, the client gone.
    const auto ended = [&](const qvproto::IoError& error) {
        if (error.os_code != qvwin::kErrorTimeout) return ConnectionEnd{};
        return ConnectionEnd{ConnectionEnd::Cause::TooSlow,
                             fmt::format("Dropped a client: its request did not arrive within {} ms", limit.count())};
    };
    auto rest = qvproto::read_exact(stream, std::as_writable_bytes(std::span(length_bytes).subspan(1)));
    if (!rest) return std::unexpected(ended(rest.error()));
    const auto length = qvproto::load_le<std::uint32_t>(length_bytes.data());
    if (length == 0 || length > qvproto::kMaxPipeFrame) return client_gone();

    // Each step of the buffer is charged before it is taken, and the next step only once this
    // one is full. A step that finds no room waits for it a while (time the client is not held
    // to), then the request is answered busy and the connection goes on.
    const uid_t account = engine.accounts->account_of(user);
    ShareHold hold(engine.request_bytes, account);
    std::size_t have = 0;
    std::size_t capacity = 0;
    std::unique_ptr<char[]> buffer;
    while (have < length) {
        const std::size_t next = std::min<std::size_t>(length, capacity == 0 ? kFirstFrameChunk : capacity * 2);
        const std::uint64_t charge = charge_of(next) - charge_of(capacity);
        if (charge > 0 && !hold.grow(charge)) {
            const auto waiting = std::chrono::steady_clock::now();
            const bool room = hold.grow_by(charge, waiting + engine.request_room_wait);
            deadline += std::chrono::steady_clock::now() - waiting;
            stream.set_deadline(deadline);
            if (!room) {
                buffer.reset();
                hold = ShareHold();
                log_line(engine, fmt::format("Answered a request of user {} busy: its {} bytes found no room in the "
                                             "{} MiB for requests within {} ms",
                                             user, length, engine.request_budget >> 20,
                                             engine.request_room_wait.count()));
                auto skipped = skip_bytes(stream, length - have);
                if (!skipped) return std::unexpected(ended(skipped.error()));
                stream.set_deadline(std::nullopt);
                return RequestFrame{
                    {}, {}, fmt::format("The engine has no room for a request of {} bytes now: other requests hold "
                                        "its memory for requests. Try again shortly, or send less at a time",
                                        length)};
            }
        }
        auto grown = std::make_unique_for_overwrite<char[]>(next);
        if (have > 0) std::memcpy(grown.get(), buffer.get(), have);
        buffer = std::move(grown);
        capacity = next;
        auto got = qvproto::read_exact(stream, std::as_writable_bytes(std::span(buffer.get() + have, capacity - have)));
        if (!got) return std::unexpected(ended(got.error()));
        have = capacity;
    }
    qvproto::detail::FrameBytes bytes{std::move(buffer), length};
    stream.set_deadline(std::nullopt);
    auto frame = qvproto::detail::frame_from_bytes(bytes, kMaxRequestValues);
    bytes.bytes.reset();
    if (!frame) {
        if (frame.error().kind == qvproto::detail::FrameError::Kind::TooManyValues)
            return std::unexpected(ConnectionEnd{
                ConnectionEnd::Cause::TooManyValues,
                fmt::format("Dropped a client: its request holds more than {} values", kMaxRequestValues)});
        return client_gone();
    }
    return RequestFrame{std::move(*frame), std::move(hold), std::nullopt};
}

}  // namespace engine
