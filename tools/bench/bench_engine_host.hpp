// Benchmark support: an engine serving its pipe in this process, in a private host root that
// goes when the object goes, and `hello` round trips as bare frames.
#pragma once

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "engine/core/engine_state.hpp"
#include "engine/core/pipe_server.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvwin/service/engine_log.hpp"
#include "qvwin/streams/pipes.hpp"

class BenchEngineHost {
  public:
    BenchEngineHost(const char* name, bool rescue) {
        std::string pattern = std::string("/tmp/kv-bench-") + name + "-XXXXXX";
        host_ = ::mkdtemp(pattern.data());
        ::setenv("KESTRELVANE_HOST_ROOT", host_.c_str(), 1);
        ::setenv("KESTRELVANE_LISTED_DISKS_ONLY", "1", 1);
        // The platform and the guest images are found as on an installed machine; without them
        // every `hello` reply carries a long explanation that no app sees in normal use.
#if defined(KV_COMPUTECORE_DIR) && defined(KV_GUEST_IMAGE_DIR)
        ::setenv("KESTRELVANE_WINHOST_LIB_DIR", KV_COMPUTECORE_DIR, 1);
        ::setenv("KESTRELVANE_ENGINE_GUEST_DIR", KV_GUEST_IMAGE_DIR, 1);
#endif
        auto log = qvwin::open_engine_log(host_ / "data", false);
        engine_ = engine::engine_core_new(rescue, log, host_ / "data", host_, true);
        server_ = std::thread([this] { (void)engine::serve_pipe(engine_, stop_); });
    }
    ~BenchEngineHost() {
        stop_.store(true);
        server_.join();
        std::error_code ec;
        std::filesystem::remove_all(host_, ec);
    }
    BenchEngineHost(const BenchEngineHost&) = delete;
    BenchEngineHost& operator=(const BenchEngineHost&) = delete;

  private:
    std::filesystem::path host_;
    std::shared_ptr<engine::EngineState> engine_;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

// The smallest `hello` request an app can send.
inline qvproto::JsonValue bare_hello_request() {
    auto client = qvproto::JsonValue::object();
    qvproto::put_member(client, "bundleID", "com.kestrelvane.bench");
    auto request = qvproto::JsonValue::object();
    qvproto::put_member(request, "operation", "hello");
    qvproto::put_member(request, "client", std::move(client));
    return request;
}

// One bare frame out, one frame back; false when the pipe failed.
inline bool bare_round_trip(qvwin::PipeConnection& conn, const qvproto::JsonValue& request) {
    if (!qvproto::write_pipe_frame(conn, qvproto::kFrameRequest, request)) return false;
    auto reply = qvproto::read_pipe_frame(conn);
    benchmark::DoNotOptimize(reply);
    return reply.has_value();
}

// Round trips of a bare `hello` frame on the pipe while the state runs; the rate per second.
inline double raw_hello_round_trips(benchmark::State& state, const char* pipe) {
    auto conn = qvwin::connect_pipe(pipe, 10'000);
    if (!conn) {
        state.SkipWithError(conn.error().to_string().c_str());
        return 0;
    }
    auto request = bare_hello_request();
    std::int64_t count = 0;
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!bare_round_trip(*conn, request)) break;
        ++count;
    }
    state.SetItemsProcessed(count);
    return static_cast<double>(count) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}
