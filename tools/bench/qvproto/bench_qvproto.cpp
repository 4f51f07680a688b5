// JSON read and write of a 1 MiB engine reply, side by side with nlohmann::json, and the
// guest frame round trip over a socket pair.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "qvproto/engine_messages.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/tests/fd_stream.hpp"

namespace {

using namespace qvproto;

// The reply mixes many short strings and numbers with one long body, so both the parser's
// small-token work and its long-string path are measured. The fields and records add little beside
// the body.
std::string make_reply_text() {
    EngineReply reply;
    // The tab, quotes and backslash can't stand as they are in a JSON string, so the writer has to
    // escape them and the reader has to undo that.
    reply.fields = {{"path", "/mnt/d1/photos/2023"}, {"count", "1834"}, {"note", "tab\there \"quoted\" \\ slash"}};
    for (int i = 0; i < 4; ++i) {
        DriveRecord d;
        d.id = "d" + std::to_string(i + 1);
        d.disk_path = "\\\\.\\PhysicalDrive" + std::to_string(i + 2);
        d.owner = {"com.kestrelvane.recovery", "Kestrelvane Recovery", "2.4.1", "recovery"};
        d.state = "mounted";
        d.guest_device = "/dev/nbd" + std::to_string(i);
        d.guest_path = "/mnt/" + d.id;
        d.file_system = "ext4";
        d.label = "数据盘";
        d.finder_path = "E:\\";
        d.detail = "ext4 volume, 1.8 TB";
        d.write_errors = static_cast<std::uint64_t>(i);
        reply.drives.push_back(d);
    }
    DiskRecord disk;
    disk.bsd_name = "disk2";
    disk.disk_path = "\\\\.\\PhysicalDrive2";
    disk.size_bytes = 2'000'398'934'016ULL;
    disk.device_model = "WDC WD20EZRZ";
    disk.holder = "kestrelvane";
    for (int i = 0; i < 3; ++i) {
        disk.volumes.push_back({std::nullopt, "ext4", "v" + std::to_string(i), 600'000'000'000ULL, 123'456'789'012ULL});
        disk.partitions.push_back({1'048'576ULL * (i + 1), 600'000'000'000ULL, "ext4", "v", "0b9c-41a7"});
    }
    reply.disks.push_back(disk);
    // Base64 turns 3 bytes into 4 characters, so 768 KiB of body becomes 1 MiB of text.
    Bytes body(768 * 1024);
    std::uint32_t x = 12345;
    // A fixed seed gives the same document in each run, so times stay comparable. The shift takes
    // bits 16 to 23, because the low bits of such a generator repeat after short periods.
    for (auto& b : body) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    reply.guest_response = GuestResponse{41, 10, 0, 2, std::move(body)};
    return write_json(encode_reply(reply));
}

const std::string& reply_text() {
    // Built on the first call only, which main makes before the benchmarks start, so no timed loop
    // pays for it.
    static const std::string text = make_reply_text();
    return text;
}

void BM_ReadOurs(benchmark::State& state) {
    // The parsed value dies within the iteration, so freeing it is timed along with parsing, here
    // and in the nlohmann case alike.
    for (auto _ : state) benchmark::DoNotOptimize(parse_json(reply_text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}
void BM_ReadNlohmann(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(reply_text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}
void BM_WriteOurs(benchmark::State& state) {
    // Parsed once outside the loop, so only writing is timed.
    const JsonValue value = *parse_json(reply_text());
    for (auto _ : state) benchmark::DoNotOptimize(write_json(value));
    // Both writers are credited with the size of the shared text, not of their own output, which
    // keeps their byte rates comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}
void BM_WriteNlohmann(benchmark::State& state) {
    const nlohmann::json value = nlohmann::json::parse(reply_text());
    for (auto _ : state) benchmark::DoNotOptimize(value.dump());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply_text().size()));
}

// An agent stand-in that echoes each request body back as the reply.
void echo_agent(testing::FdStream& stream) {
    // Kept across requests, so it allocates again only when a body outgrows its capacity.
    Bytes body;
    for (;;) {
        unsigned char header[kGuestHeaderSize];
        // A failed read is the normal way out: it comes once the engine's side has shut down
        // writing.
        if (!read_exact(stream, std::as_writable_bytes(std::span(header)))) return;
        GuestFrameHeader h = decode_guest_header(header);
        body.resize(h.body_length);
        if (!read_exact(stream, std::as_writable_bytes(std::span(body)))) return;
        // Only the flags change; the other decoded fields go back as they came, and the length
        // still fits the echoed body.
        h.flags = kGuestFlagForm;
        encode_guest_header(h, header);
        if (!write_all(stream, std::as_bytes(std::span(header)))) return;
        if (!write_all(stream, std::as_bytes(std::span(body)))) return;
    }
}

void BM_GuestRoundTrip(benchmark::State& state) {
    auto [engine, agent] = testing::socket_pair();
    std::thread agent_thread([&agent] { echo_agent(agent); });
    const Bytes body(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        // Made anew for each exchange, so building the request is part of the measured time.
        GuestMessage request = new_guest_request(static_cast<std::uint16_t>(GuestOp::writeFile), body);
        auto reply = guest_exchange(engine, request);
        if (!reply) state.SkipWithError(reply.error().to_string().c_str());
        benchmark::DoNotOptimize(reply);
    }
    // Must come before the join: the agent waits in read_exact and returns only at the end of the
    // stream, so joining first would hang.
    engine.shutdown_write();
    agent_thread.join();
    // The body travels out and back, hence the 2; headers aren't counted. A 64-byte body counts as
    // 128 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * body.size()));
}

BENCHMARK(BM_ReadOurs);
BENCHMARK(BM_ReadNlohmann);
BENCHMARK(BM_WriteOurs);
BENCHMARK(BM_WriteNlohmann);
BENCHMARK(BM_GuestRoundTrip)->Arg(64)->Arg(64 * 1024)->Arg(1'064'960);

// Keeps each run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Called as results come in, so the map fills up over the whole run; a name reported again
        // keeps its latest time.
        for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("engine reply document: %zu bytes\n", reply_text().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* theirs) {
        // A benchmark left out by a command-line filter has no entry, and its ratio line is then
        // dropped.
        const auto a = reporter.times.find(ours), b = reporter.times.find(theirs);
        if (a == reporter.times.end() || b == reporter.times.end()) return;
        // Skips the "BM_" prefix. With ours at 2 ms and theirs at 5 ms this prints 0.400 and
        // 2.50x.
        std::printf("%-6s ours/nlohmann time = %.3f (ours %.2fx as fast)\n", ours + 3, a->second / b->second,
                    b->second / a->second);
    };
    ratio("BM_ReadOurs", "BM_ReadNlohmann");
    ratio("BM_WriteOurs", "BM_WriteNlohmann");
    benchmark::Shutdown();
    return 0;
}
