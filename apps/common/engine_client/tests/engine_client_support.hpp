// Test support for the engine client: the real engine in development mode in a private host
// root, and a scripted engine for what the real one cannot be made to do.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/engine_client/engine_connection.hpp"
#include "engine/core/tests/engine_process.hpp"
#include "qvproto/app_messages.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvwin/base/host_paths.hpp"
#include "qvwin/streams/pipes.hpp"
#include "qvwin/streams/unix_socket.hpp"

namespace apps::testing {

inline constexpr const char* kRescuePipe = "\\\\.\\pipe\\KestrelvaneRescueEngine";

inline qvproto::ClientInfo test_client(std::string edition = "recovery") {
    return qvproto::ClientInfo{"com.kestrelvane.recovery.tests", "Tests", "27.1.49.7333",
                               std::move(edition)};
}

// The engine program, serving until the object goes; arguments after "run".
class RunningEngine {
  public:
    explicit RunningEngine(std::vector<std::string> options = {"--rescue", "--dev"}) {
        start(std::move(options));
    }
    void start(std::vector<std::string> options) {
        options.insert(options.begin(), "run");
        bool rescue = std::ranges::find(options, "--rescue") != options.end();
        child_.emplace(KV_ENGINE_PROGRAM, options);
        // Up once its pipe answers.
        auto pipe =
            qvwin::connect_pipe(rescue ? kRescuePipe : "\\\\.\\pipe\\KestrelvaneEngine", 15'000);
        ready_ = pipe.has_value();
    }
    void kill() { child_.reset(); }
    bool ready() const { return ready_; }
    std::string output() const { return child_ ? child_->output() : std::string(); }

  private:
    std::optional<engine::testing::Child> child_;
    bool ready_ = false;
};

// One accepted connection of the scripted engine.
class ScriptedPeer {
  public:
    explicit ScriptedPeer(int fd) : conn_(fd, true, std::nullopt) {}
    std::optional<qvproto::JsonValue> read_request() {
        auto frame = qvproto::read_pipe_frame(conn_);
        if (!frame) return std::nullopt;
        return std::move(frame->value);
    }
    void send_raw(std::string_view bytes) {
        (void)qvproto::write_all(conn_, std::as_bytes(std::span(bytes.data(), bytes.size())));
    }
    void send(std::uint8_t kind, const qvproto::JsonValue& value) {
        (void)qvproto::write_pipe_frame(conn_, kind, value);
    }
    void reply(std::string_view json) {
        send(qvproto::kFrameReply, qvproto::parse_json(json).value());
    }
    // Ends the connection under a script that still waits on it.
    void hang_up() { conn_.shutdown(); }
    // Waits until the client goes away.
    void wait_for_close() {
        std::byte b[64];
        while (true) {
            auto n = conn_.read_some(b);
            if (!n || *n == 0) return;
        }
    }

  private:
    qvwin::PipeConnection conn_;
};

// Raw bytes of a frame header and body, for replies the frame writer would refuse.
inline std::string frame_bytes(std::uint32_t length, std::uint8_t kind, std::string_view body) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &length, 4);  // little-endian machine
    bytes.push_back(static_cast<char>(kind));
    bytes.append(body);
    return bytes;
}

// Serves the rescue engine's pipe; each connection runs the script on a thread of its own.
class ScriptedEngine {
  public:
    explicit ScriptedEngine(std::function<void(ScriptedPeer&)> script,
                            const char* pipe_name = kRescuePipe)
        : script_(std::move(script)) {
        auto path = qvwin::pipe_socket_path(pipe_name).value();
        listen_fd_ = qvwin::listen_unix(path, 0666, 16).value();
        socket_ = std::make_unique<qvwin::ListeningSocket>(listen_fd_, path);
        acceptor_ = std::thread([this] {
            for (;;) {
                auto fd = qvwin::accept_unix(listen_fd_);
                if (!fd) return;
                auto peer = std::make_shared<ScriptedPeer>(*fd);
                {
                    std::lock_guard lock(mutex_);
                    peers_.push_back(peer);
                }
                threads_.emplace_back([this, peer] { script_(*peer); });
            }
        });
    }
    ~ScriptedEngine() {
        socket_->shutdown();
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto& peer : peers_) peer->hang_up();
        }
        for (auto& t : threads_) t.join();
    }

  private:
    std::function<void(ScriptedPeer&)> script_;
    int listen_fd_ = -1;
    std::unique_ptr<qvwin::ListeningSocket> socket_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ScriptedPeer>> peers_;
    std::vector<std::thread> threads_;
};

}  // namespace apps::testing
