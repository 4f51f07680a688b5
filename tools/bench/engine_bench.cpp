// `hello` round trips per second over the engine pipe, against an echo server that reads
// and writes the same frames on a bare Unix socket. Prints the ratio (goal: at least 0.95).
#include <sched.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "engine/core/engine_names.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvwin/streams/pipes.hpp"
#include "tools/bench/bench_engine_host.hpp"
#include "tools/bench/bench_timing.hpp"
#include "tools/bench/bench_table.hpp"

namespace {

double g_engine_rate = 0;
double g_echo_rate = 0;
double g_lowest_ratio = 0;
double g_highest_ratio = 0;

// Each round runs on new connections, so new server threads: where the system places a waking
// thread sticks to it for a while and moves the rate of one side by 10-20% on this machine.
constexpr int kRounds = 7;
constexpr auto kRoundLength = std::chrono::milliseconds(700);

std::optional<TurnRates> one_round(const qvproto::JsonValue& request) {
    auto engine = qvwin::connect_pipe("\\\\.\\pipe\\KestrelvaneEngine", 10'000);
    auto echo = qvwin::connect_pipe("\\\\.\\pipe\\KestrelvaneBenchEcho", 10'000);
    if (!engine || !echo) return std::nullopt;
    return rates_taking_turns_for(kRoundLength, [&] { return bare_round_trip(*engine, request); },
                                  [&] { return bare_round_trip(*echo, request); });
}

// The two sides take turns on every round trip, so both see the same load; the round with the
// median ratio is reported.
void BM_HelloEngineAndEcho(benchmark::State& state) {
    auto request = bare_hello_request();
    for (auto _ : state) {
        std::vector<TurnRates> rounds;
        for (int i = 0; i < kRounds; ++i) {
            auto round = one_round(request);
            if (!round || round->second <= 0) {
                state.SkipWithError("a pipe does not serve");
                return;
            }
            rounds.push_back(*round);
        }
        auto ratio = [](const TurnRates& r) { return r.first / r.second; };
        std::sort(rounds.begin(), rounds.end(),
                  [&](const TurnRates& a, const TurnRates& b) { return ratio(a) < ratio(b); });
        g_engine_rate = rounds[rounds.size() / 2].first;
        g_echo_rate = rounds[rounds.size() / 2].second;
        g_lowest_ratio = ratio(rounds.front());
        g_highest_ratio = ratio(rounds.back());
    }
    state.counters["engine/s"] = g_engine_rate;
    state.counters["echo/s"] = g_echo_rate;
}
BENCHMARK(BM_HelloEngineAndEcho)->Iterations(1)->UseRealTime();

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

// The processors this process may use, in order.
std::vector<int> allowed_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> processors;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return processors;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) processors.push_back(i);
    return processors;
}

void run_this_thread_on(int processor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    (void)::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
    // The client runs on one processor and both servers on another, so every round trip wakes a
    // thread across processors on both sides alike. Left to the scheduler, where each server thread
    // lands decided the ratio (rounds of 0.7 and of 1.0 with the same code).
    const auto processors = allowed_processors();
    if (processors.size() >= 2) run_this_thread_on(processors[1]);
    std::optional<BenchEngineHost> host(std::in_place, "engine", false);

    auto listener =
        qvwin::security_attributes("\\\\.\\pipe\\KestrelvaneBenchEcho", engine::kEnginePipeSddl);
    auto instance =
        listener ? qvwin::create_pipe_instance(*listener) : std::unexpected(listener.error());
    if (!instance) return 1;
    auto echo_socket = *instance;
    std::thread(echo_server, std::move(*listener), std::move(*instance)).detach();
    if (processors.size() >= 2) run_this_thread_on(processors[0]);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_echo_rate > 0)
        std::printf("engine hello: %.0f/s, echo: %.0f/s, ratio %.2f (the median of %d rounds, %.2f-%.2f; goal >= 0.95)\n",
                    g_engine_rate, g_echo_rate, g_engine_rate / g_echo_rate, kRounds, g_lowest_ratio, g_highest_ratio);
    if (g_echo_rate > 0)
        bench::ratio_row("engine hello / bare echo", g_engine_rate / g_echo_rate, 0.95,
                         bench::printed("echo %.0f/s", g_echo_rate));

    host.reset();
    echo_socket.shutdown();
    std::fflush(nullptr);
    std::_Exit(0);
}
