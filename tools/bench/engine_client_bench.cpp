// `hello` round trips per second through the application's engine link (request envelope,
// deadline, reply envelope) against the raw framed round trip on the same engine. Prints the
// ratio (goal: at least 0.8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "apps/common/engine_client/engine_requests.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvwin/streams/pipes.hpp"
#include "tools/bench/bench_engine_host.hpp"
#include "tools/bench/bench_timing.hpp"
#include "tools/bench/bench_table.hpp"

namespace {

constexpr const char* kPipe = "\\\\.\\pipe\\KestrelvaneRescueEngine";

double g_client_rate = 0;
double g_raw_rate = 0;

qvproto::ClientInfo bench_client() {
    return {"com.kestrelvane.bench", "Bench", "27.1.49.7333", "recovery"};
}

// The machine is shared by other work: the two sides take turns, so both see the same load.
void BM_HelloRawAndThroughTheClient(benchmark::State& state) {
    auto conn = qvwin::connect_pipe(kPipe, 10'000);
    auto link = apps::open_engine_link(bench_client());
    if (!conn || !link) {
        state.SkipWithError("the engine does not serve");
        return;
    }
    auto request = bare_hello_request();
    TurnRates rates = rates_taking_turns(state, [&] { return bare_round_trip(*conn, request); },
                                         [&] {
                                             auto fields = apps::request_hello(*link);
                                             benchmark::DoNotOptimize(fields);
                                             return fields.has_value();
                                         });
    g_raw_rate = rates.first;
    g_client_rate = rates.second;
    state.counters["raw/s"] = g_raw_rate;
    state.counters["client/s"] = g_client_rate;
}

BENCHMARK(BM_HelloRawAndThroughTheClient)->MinTime(4.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::optional<BenchEngineHost> host(std::in_place, "engine-client", true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_raw_rate > 0)
        std::printf("client hello: %.0f/s, raw frames: %.0f/s, ratio %.2f (goal >= 0.80)\n",
                    g_client_rate, g_raw_rate, g_client_rate / g_raw_rate);
    if (g_raw_rate > 0)
        bench::ratio_row("client hello / raw frames", g_client_rate / g_raw_rate, 0.80,
                         bench::printed("raw frames %.0f/s", g_raw_rate));
    host.reset();
    std::fflush(nullptr);
    std::_Exit(0);
}
