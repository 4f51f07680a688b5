// Reading one client request under the engine's bounds: a frame that began must arrive within
// its time limit, the requests of all connections share one budget of bytes (charged as the
// bytes arrive, so a length announced costs nothing), and a request builds no more values than
// a command needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <expected>
#include <string>

#include "engine/core/engine_state.hpp"
#include "engine/core/request_stream.hpp"
#include "qvproto/pipe_frame.hpp"

namespace engine {

// A share of the engine's request budget, given back when the request is done.
class RequestHold {
public:
    explicit RequestHold(std::atomic<std::uint64_t>& held) : held_(&held) {}
    RequestHold(RequestHold&& other) noexcept : held_(std::exchange(other.held_, nullptr)), bytes_(other.bytes_) {}
    RequestHold& operator=(RequestHold&& other) noexcept {
        release();
        held_ = std::exchange(other.held_, nullptr);
        bytes_ = other.bytes_;
        return *this;
    }
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;
    ~RequestHold() { release(); }
    // Takes `more` bytes besides those held, or nothing when the budget has not that much left.
    bool grow(std::uint64_t more, std::uint64_t budget);

private:
    void release() {
        if (held_ != nullptr) held_->fetch_sub(bytes_);
        held_ = nullptr;
    }
    std::atomic<std::uint64_t>* held_ = nullptr;
    std::uint64_t bytes_ = 0;
};

struct RequestFrame {
    qvproto::PipeFrame frame;
    RequestHold hold;
};

// The next request, or why the connection ends: empty when the client went away or sent no
// frame, else a line for the log.
std::expected<RequestFrame, std::string> read_request_frame(EngineState& engine, RequestStream& stream);

}  // namespace engine
