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

#include "engine/core/client_limits.hpp"

namespace engine {

namespace {

// A frame's buffer starts this small and doubles as its bytes come in, so what a frame holds
// follows what arrived, never the length it announced.
constexpr std::size_t kFirstFrameChunk = 64 * 1024;

}  // namespace

std::expected<RequestFrame, std::string> read_request_frame(EngineState& engine, RequestStream& stream, uid_t user) {
    // Waiting for the next request has no limit; once its first byte is in, the rest has one.
    std::array<unsigned char, 4> length_bytes{};
    stream.set_deadline(std::nullopt);
    if (!qvproto::read_exact(stream, std::as_writable_bytes(std::span(length_bytes).first(1))))
        return std::unexpected(std::string());
    const auto limit = engine.request_frame_limit;
    stream.set_deadline(std::chrono::steady_clock::now() + limit);
    const auto too_slow = [&] {
        return fmt::format("Dropped a client: its request did not arrive within {} ms", limit.count());
    };
    auto rest = qvproto::read_exact(stream, std::as_writable_bytes(std::span(length_bytes).subspan(1)));
    if (!rest) return std::unexpected(rest.error().os_code == 1460 ? too_slow() : std::string());
    const auto length = qvproto::load_le<std::uint32_t>(length_bytes.data());
    if (length == 0 || length > qvproto::kMaxPipeFrame) return std::unexpected(std::string());

    // Each step of the buffer is charged (twice: the text, and the strings parsed out of it)
    // before it is taken, and the next step only once this one is full.
    ShareHold hold(engine.request_bytes, user);
    std::size_t have = 0;
    std::size_t capacity = 0;
    std::unique_ptr<char[]> buffer;
    while (have < length) {
        const std::size_t next = std::min<std::size_t>(length, capacity == 0 ? kFirstFrameChunk : capacity * 2);
        if (!hold.grow(2 * std::uint64_t{next - capacity})) {
            return std::unexpected(fmt::format("Dropped a client of user {}: its request of {} bytes would take more "
                                               "of the {} MiB for requests than its share",
                                               user, length, engine.request_budget >> 20));
        }
        auto grown = std::make_unique_for_overwrite<char[]>(next);
        if (have > 0) std::memcpy(grown.get(), buffer.get(), have);
        buffer = std::move(grown);
        capacity = next;
        auto got = qvproto::read_exact(stream, std::as_writable_bytes(std::span(buffer.get() + have, capacity - have)));
        if (!got) return std::unexpected(got.error().os_code == 1460 ? too_slow() : std::string());
        have = capacity;
    }
    qvproto::detail::FrameBytes bytes{std::move(buffer), length};
    stream.set_deadline(std::nullopt);
    auto frame = qvproto::detail::frame_from_bytes(bytes, kMaxRequestValues);
    bytes.bytes.reset();
    if (!frame) {
        if (frame.error().kind == qvproto::detail::FrameError::Kind::TooManyValues)
            return std::unexpected(fmt::format("Dropped a client: its request holds more than {} values", kMaxRequestValues));
        return std::unexpected(std::string());
    }
    return RequestFrame{std::move(*frame), std::move(hold)};
}

}  // namespace engine
