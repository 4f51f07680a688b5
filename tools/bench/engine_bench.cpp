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

namespace {

double g_engine_rate = 0;
double g_echo_rate = 0;

void BM_EngineHello(benchmark::State& state) {
    g_engine_rate = raw_hello_round_trips(state, "\\\\.\\pipe\\KestrelvaneEngine");
}
void BM_EchoHello(benchmark::State& state) {
    g_echo_rate = raw_hello_round_trips(state, "\\\\.\\pipe\\KestrelvaneBenchEcho");
}
BENCHMARK(BM_EngineHello)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EchoHello)->MinTime(2.0)->UseRealTime();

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
