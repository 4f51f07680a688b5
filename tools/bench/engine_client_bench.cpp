// `hello` round trips per second through the application's engine link (request envelope,
// deadline, reply envelope) against the raw framed round trip on the same engine. Prints the
// ratio (goal: at least 0.8).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "apps/common/engine_client/engine_requests.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvwin/streams/pipes.hpp"
#include "tools/bench/bench_engine_host.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPipe = "\\\\.\\pipe\\KestrelvaneRescueEngine";

double g_client_rate = 0;
double g_raw_rate = 0;

qvproto::ClientInfo bench_client() {
    return {"com.kestrelvane.bench", "Bench", "27.1.49.7333", "recovery"};
}

double rate_of(std::int64_t count, Clock::time_point started) {
    return static_cast<double>(count) /
           std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_RawHello(benchmark::State& state) {
    auto conn = qvwin::connect_pipe(kPipe, 10'000);
    if (!conn) {
        state.SkipWithError(conn.error().to_string().c_str());
        return;
    }
    auto client = qvproto::JsonValue::object();
    qvproto::put_member(client, "bundleID", "com.kestrelvane.bench");
    auto request = qvproto::JsonValue::object();
    qvproto::put_member(request, "operation", "hello");
    qvproto::put_member(request, "client", std::move(client));
    std::int64_t count = 0;
    auto started = Clock::now();
    for (auto _ : state) {
        if (!qvproto::write_pipe_frame(*conn, qvproto::kFrameRequest, request)) break;
        auto reply = qvproto::read_pipe_frame(*conn);
        if (!reply) break;
        benchmark::DoNotOptimize(reply);
        ++count;
    }
    g_raw_rate = std::max(g_raw_rate, rate_of(count, started));
    state.SetItemsProcessed(count);
}

void BM_ClientHello(benchmark::State& state) {
    auto link = apps::open_engine_link(bench_client());
    if (!link) {
        state.SkipWithError(link.error().message.c_str());
        return;
    }
    std::int64_t count = 0;
    auto started = Clock::now();
    for (auto _ : state) {
        auto fields = apps::request_hello(*link);
        if (!fields) break;
        benchmark::DoNotOptimize(fields);
        ++count;
    }
    g_client_rate = std::max(g_client_rate, rate_of(count, started));
    state.SetItemsProcessed(count);
}

// The machine is shared: each side is measured several times and its best run counts.
BENCHMARK(BM_RawHello)->MinTime(1.0)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ClientHello)->MinTime(1.0)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::optional<BenchEngineHost> host(std::in_place, "engine-client", true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_raw_rate > 0)
        std::printf("client hello: %.0f/s, raw frames: %.0f/s, ratio %.2f (goal >= 0.80)\n",
                    g_client_rate, g_raw_rate, g_client_rate / g_raw_rate);
    host.reset();
    std::fflush(nullptr);
    std::_Exit(0);
}
