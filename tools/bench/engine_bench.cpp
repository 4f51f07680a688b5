// `hello` round trips per second over the engine pipe, against an echo server that reads
// and writes the same frames on a bare Unix socket. Prints the ratio (goal: at least 0.95).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "engine/core/engine_names.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvwin/streams/pipes.hpp"
#include "tools/bench/bench_engine_host.hpp"
#include "tools/bench/bench_timing.hpp"

namespace {

double g_engine_rate = 0;
double g_echo_rate = 0;

// The machine is shared by other work: the two sides take turns, so both see the same load.
void BM_HelloEngineAndEcho(benchmark::State& state) {
    auto engine = qvwin::connect_pipe("\\\\.\\pipe\\KestrelvaneEngine", 10'000);
    auto echo = qvwin::connect_pipe("\\\\.\\pipe\\KestrelvaneBenchEcho", 10'000);
    if (!engine || !echo) {
        state.SkipWithError("a pipe does not serve");
        return;
    }
    auto request = bare_hello_request();
    TurnRates rates = rates_taking_turns(state, [&] { return bare_round_trip(*engine, request); },
                                         [&] { return bare_round_trip(*echo, request); });
    g_engine_rate = rates.first;
    g_echo_rate = rates.second;
    state.counters["engine/s"] = g_engine_rate;
    state.counters["echo/s"] = g_echo_rate;
}
BENCHMARK(BM_HelloEngineAndEcho)->MinTime(4.0)->UseRealTime();

// Reads each frame and writes its value straight back as a reply.
void echo_server(qvwin::PipeListener listener, qvwin::PipeInstance instance) {
    for (;;) {
        auto conn = qvwin::accept_pipe_client(instance);
        if (!conn) return;
        std::thread([c = std::move(*conn)]() mutable {
            for (;;) {
                auto frame = qvproto::read_pipe_frame(c);
                if (!frame || !qvproto::write_pipe_frame(c, qvproto::kFrameReply, frame->value))
                    return;
            }
        }).detach();
    }
    (void)listener;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<BenchEngineHost> host(std::in_place, "engine", false);

    auto listener =
        qvwin::security_attributes("\\\\.\\pipe\\KestrelvaneBenchEcho", engine::kEnginePipeSddl);
    auto instance =
        listener ? qvwin::create_pipe_instance(*listener) : std::unexpected(listener.error());
    if (!instance) return 1;
    auto echo_socket = *instance;
    std::thread(echo_server, std::move(*listener), std::move(*instance)).detach();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_echo_rate > 0)
        std::printf("engine hello: %.0f/s, echo: %.0f/s, ratio %.2f (goal >= 0.95)\n",
                    g_engine_rate, g_echo_rate, g_engine_rate / g_echo_rate);

    host.reset();
    echo_socket.shutdown();
    std::fflush(nullptr);
    std::_Exit(0);
}
