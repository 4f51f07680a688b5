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

// The first step of a frame's buffer holds a whole 1 MiB guest write with its JSON around it.
constexpr std::size_t kFirstFrameChunk = 2 * 1024 * 1024;

}  // namespace

bool RequestHold::grow(std::uint64_t more, std::uint64_t budget) {
    std::uint64_t now = held_->load();
    do {
        if (more > budget || now > budget - more) return false;
    } while (!held_->compare_exchange_weak(now, now + more));
    bytes_ += more;
    return true;
}

std::expected<RequestFrame, std::string> read_request_frame(EngineState& engine, RequestStream& stream) {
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
    const auto length = qvproto::detail::get_le<std::uint32_t>(length_bytes.data());
    if (length == 0 || length > qvproto::kMaxPipeFrame) return std::unexpected(std::string());

    // The buffer grows as the bytes arrive, each step charged (twice: the text, and the strings
    // parsed out of it) before it is taken.
    RequestHold hold(engine.request_bytes_held);
    std::size_t have = 0;
    std::size_t capacity = 0;
    std::unique_ptr<char[]> buffer;
    while (have < length) {
        const std::size_t next = std::min<std::size_t>(length, capacity == 0 ? kFirstFrameChunk : capacity * 2);
        if (!hold.grow(2 * std::uint64_t{next - capacity}, engine.request_budget)) {
            return std::unexpected(fmt::format("Dropped a client: its request of {} bytes would take more than the "
                                               "{} MiB left for requests",
                                               length, engine.request_budget >> 20));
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
        const std::string why = frame.error().to_string();
        if (why.starts_with("too many values"))
            return std::unexpected(fmt::format("Dropped a client: its request holds more than {} values", kMaxRequestValues));
        return std::unexpected(std::string());
    }
    return RequestFrame{std::move(*frame), std::move(hold)};
}

}  // namespace engine
