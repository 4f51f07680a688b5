// What clients can make the engine hold: memory and descriptors per idle connection and how many
// connections it keeps, and the peak memory of one 64 MiB request of tiny JSON values. Read from
// /proc of this process, which serves the engine's pipe.
#include <sys/stat.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/client_limits.hpp"
#include "qvproto/byte_stream.hpp"
#include "qvwin/base/win_error.hpp"
#include "qvwin/streams/pipes.hpp"
#include "tools/bench/bench_engine_host.hpp"

namespace {

constexpr const char* kPipe = "\\\\.\\pipe\\KestrelvaneEngine";

struct Figures {
    std::uint64_t rss_kib = 0;
    std::uint64_t peak_kib = 0;
    std::size_t descriptors = 0;
    std::size_t threads = 0;
};

Figures figures() {
    Figures out;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        auto value = [&] { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); };
        if (line.starts_with("VmRSS:")) out.rss_kib = value();
        if (line.starts_with("VmHWM:")) out.peak_kib = value();
        if (line.starts_with("Threads:")) out.threads = value();
    }
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++out.descriptors;
    return out;
}

// Connections accepted and still served: a refused one is closed by the engine at once.
std::size_t still_open(std::vector<qvwin::PipeConnection>& connections) {
    std::size_t open = 0;
    for (auto& conn : connections) {
        std::byte b[1];
        auto got = qvwin::pipe_read_within(conn, b, std::chrono::milliseconds(0));
        if (!got && got.error().os_code == qvwin::kErrorTimeout) ++open;
    }
    return open;
}

}  // namespace

int main() {
    BenchEngineHost host("clients", false);
    if (!qvwin::connect_pipe(kPipe, 10'000)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    constexpr std::size_t kTried = 1100;
    const Figures idle_before = figures();
    std::vector<qvwin::PipeConnection> held;
    for (std::size_t i = 0; i < kTried; ++i)
        if (auto conn = qvwin::connect_pipe(kPipe, 1000)) held.push_back(std::move(*conn));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t kept = still_open(held);
    const Figures idle_after = figures();
    // The client ends of the connections are this process's descriptors too.
    const double per_connection_kib =
        kept > 0 ? static_cast<double>(idle_after.rss_kib - idle_before.rss_kib) / static_cast<double>(kept) : 0;
    std::printf("idle connections: %zu tried, %zu held (at most %zu), %.1f KiB and %.2f threads each; "
                "engine threads %zu -> %zu\n",
                kTried, kept, static_cast<std::size_t>(engine::kConnectionRules.total), per_connection_kib,
                kept > 0 ? static_cast<double>(idle_after.threads - idle_before.threads) / static_cast<double>(kept) : 0,
                idle_before.threads, idle_after.threads);
    held.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // A 64 MiB request of tiny values, built before the peak is reset.
    std::string text = R"({"operation":"hello","arguments":{"x":[0)";
    const std::uint32_t length = qvproto::kMaxPipeFrame;
    text.reserve(length + 8);
    while (text.size() + 5 < length - 1) text += ",0";
    text += "]}}";
    std::string frame(4, '\0');
    const auto frame_length = static_cast<std::uint32_t>(text.size() + 1);
    std::memcpy(frame.data(), &frame_length, 4);
    frame.push_back(1);
    frame += text;
    text.clear();
    text.shrink_to_fit();
    const Figures request_before = figures();
    std::ofstream("/proc/self/clear_refs") << "5";
    {
        auto conn = qvwin::connect_pipe(kPipe, 10'000);
        if (!conn) return 1;
        (void)qvproto::write_all(*conn, std::as_bytes(std::span(frame.data(), frame.size())));
        std::byte b[64];
        (void)qvwin::pipe_read_within(*conn, b, std::chrono::seconds(60));
    }
    const Figures request_after = figures();
    std::printf("one 64 MiB request of tiny values: peak %llu MiB above the %llu MiB before\n",
                static_cast<unsigned long long>((request_after.peak_kib - request_before.rss_kib) >> 10),
                static_cast<unsigned long long>(request_before.rss_kib >> 10));
    std::fflush(nullptr);
    std::_Exit(0);
}
