// Reads of a 1 GiB file of a rescued volume with readFile in 1 MiB chunks through the rescue
// engine's pipe (`guest` pass-through: pipe hop, JSON and base64), as the app's export reads, in
// the hosted VM and in the VM under QEMU (argument "hosted" or "qemu": that road alone): a first
// (cold) pass, as a user's first copy, and a second (warm) one. For a reader of the figures, not
// as a goal: the same reads straight to the guest agent's socket, cold on a second file of the
// volume and warm on the first (the warm reads of both roads take turns chunk by chunk, so both
// see the same load), and dd of the file on the host. Beside each pass, the processor time each
// program of the road took per GiB and how busy the cores this bench may use were (by anything):
// when they were busy throughout, the pass waited for processor time, not on the road's round
// trips.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/tests/engine_pipe_client.hpp"
#include "engine/core/tests/engine_process.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/reply_reading.hpp"
#include "qvwin/base/guid.hpp"
#include "qvwin/base/memory_reuse.hpp"
#include "qvwin/streams/hvsock.hpp"
#include "tools/bench/bench_table.hpp"
#include "tools/bench/pipe_floor_model.hpp"

namespace {

namespace fs = std::filesystem;
using engine::testing::Child;
using engine::testing::TempHost;

constexpr std::uint64_t kFileBytes = 1ULL << 30;
constexpr std::uint64_t kChunk = 1ULL << 20;
constexpr const char* kPipe = "\\\\.\\pipe\\KestrelvaneRescueEngine";
constexpr const char* kTarget = "/run/kestrelvane/rescue/bench";

const engine::testing::AppIdentity kBenchApp{"com.kestrelvane.bench", "Bench", "recovery"};

// The memory the app's connection keeps from one reply to the next.
qvproto::ReplyReadRooms g_rooms;

// One guest request through the engine, its reply read as the app reads it (into the memory the
// connection keeps); the reply's body, or none on failure (with the text). Hand the body back to
// g_rooms.body once used.
std::optional<qvproto::Bytes> through_engine(qvwin::PipeConnection& conn, qvproto::GuestOp op,
                                             const qvproto::TextMap& form, std::string& error) {
    static std::uint32_t id = 1;
    const std::string body = qvproto::encode_form(form);
    auto request = engine::testing::guest_request("r1", static_cast<std::uint16_t>(op), body, body.empty() ? 0 : 1,
                                                  ++id, kBenchApp);
    error = "the engine connection ended";
    if (!qvproto::write_pipe_frame(conn, qvproto::kFrameRequest, request)) return std::nullopt;
    auto received = qvproto::read_reply_frame(conn, g_rooms);
    if (!received) return std::nullopt;
    auto reply = qvproto::read_reply_envelope(*received);
    if (!reply) {
        error = reply.error();
        return std::nullopt;
    }
    error = reply->error.value_or("");
    if (!reply->guest_response) return std::nullopt;
    return std::move(reply->guest_response->body);
}

// Processor time so far: of each program in the engine's process tree and of this bench, by
// program name, and of the cores this bench may use (busy and all, in clock ticks).
struct CpuUse {
    std::map<std::string, double> seconds;
    double cores_busy = 0;
    double cores_all = 0;
};

CpuUse cpu_use(pid_t engine) {
    CpuUse use;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::map<pid_t, std::pair<pid_t, std::pair<std::string, double>>> processes;  // pid: parent, name, seconds
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        if (fields.size() < 13) continue;
        processes[std::stoi(name)] = {std::stoi(fields[1]),
                                      {text.substr(open + 1, close - open - 1),
                                       (std::stod(fields[11]) + std::stod(fields[12])) / tick}};
    }
    std::vector<pid_t> road{engine, ::getpid()};
    for (std::size_t i = 0; i < road.size(); ++i) {
        auto found = processes.find(road[i]);
        if (found == processes.end()) continue;
        use.seconds[road[i] == ::getpid() ? "this reader" : found->second.second.first] += found->second.second.second;
        if (road[i] == ::getpid()) continue;
        for (const auto& [pid, process] : processes)
            if (process.first == road[i]) road.push_back(pid);
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        int cpu = -1;
        if (std::sscanf(line.c_str(), "cpu%d ", &cpu) != 1 || cpu < 0 || !CPU_ISSET(cpu, &allowed)) continue;
        std::istringstream values(line.substr(line.find(' ')));
        std::vector<double> ticks;
        for (double value = 0; values >> value;) ticks.push_back(value);
        double all = 0;
        for (double value : ticks) all += value;
        use.cores_all += all;
        use.cores_busy += all - (ticks.size() > 4 ? ticks[3] + ticks[4] : 0);  // less idle and I/O wait
    }
    return use;
}

// What a pass took of the processors, as a line.
std::string cpu_line(const CpuUse& before, const CpuUse& after) {
    const double gib = static_cast<double>(kFileBytes) / (1ULL << 30);
    std::string line = "    processor s per GiB:";
    char part[128];
    for (const auto& [name, seconds] : after.seconds) {
        auto was = before.seconds.find(name);
        std::snprintf(part, sizeof part, " %s %.1f;", name.c_str(),
                      (seconds - (was != before.seconds.end() ? was->second : 0)) / gib);
        line += part;
    }
    const double all = after.cores_all - before.cores_all;
    if (all > 0) {
        std::snprintf(part, sizeof part, " the allowed cores busy %.0f%%", 100 * (after.cores_busy - before.cores_busy) / all);
        line += part;
    }
    return line;
}

// Seconds for reading the file in 1 MiB chunks with `read_chunk`; negative when a read failed.
// `cpu` gets what the pass took of the processors.
double timed_read(const std::function<std::optional<std::uint64_t>(std::uint64_t)>& read_chunk, pid_t engine,
                  std::string& cpu) {
    const CpuUse before = cpu_use(engine);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += kChunk) {
        auto got = read_chunk(offset);
        if (!got || *got != kChunk) return -1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpu_line(before, cpu_use(engine));
    return seconds;
}

// Seconds of each of two roads reading the file in 1 MiB chunks, taking turns on every chunk;
// negative when a read failed. `cpu` gets what the two together took of the processors.
std::pair<double, double> timed_turns(const std::function<std::optional<std::uint64_t>(std::uint64_t)>& first,
                                      const std::function<std::optional<std::uint64_t>(std::uint64_t)>& second,
                                      pid_t engine, std::string& cpu) {
    using Clock = std::chrono::steady_clock;
    const CpuUse before = cpu_use(engine);
    Clock::duration first_time{}, second_time{};
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += kChunk) {
        const auto t0 = Clock::now();
        auto a = first(offset);
        const auto t1 = Clock::now();
        auto b = second(offset);
        const auto t2 = Clock::now();
        if (!a || *a != kChunk || !b || *b != kChunk) return {-1, -1};
        first_time += t1 - t0;
        second_time += t2 - t1;
    }
    cpu = cpu_line(before, cpu_use(engine));
    return {std::chrono::duration<double>(first_time).count(), std::chrono::duration<double>(second_time).count()};
}

qvproto::TextMap read_form(const std::string& path, std::uint64_t offset) {
    return {{"length", std::to_string(kChunk)}, {"offset", std::to_string(offset)}, {"path", path}};
}

struct Road {
    const char* name;
    std::vector<std::string> environment;  // besides the engine's program folders
};

// Seconds of each pass; negative when a read failed.
struct Figures {
    double engine_cold_s = -1;
    double engine_warm_s = -1;
    double direct_cold_s = -1;
    double direct_warm_s = -1;
    std::string what;
    std::string engine_cold_cpu, direct_cold_cpu, warm_cpu;

    bool complete() const {
        return engine_cold_s > 0 && engine_warm_s > 0 && direct_cold_s > 0 && direct_warm_s > 0;
    }
};

// One rescue of the image on the road, its file read three times; none when the rescue failed.
std::optional<Figures> measure(const Road& road, const fs::path& image, const fs::path& tree) {
    TempHost host;
    std::vector<std::string> environment{std::string("KESTRELVANE_WINHOST_LIB_DIR=") + KV_COMPUTECORE_DIR};
    environment.insert(environment.end(), road.environment.begin(), road.environment.end());
    Child engine(KV_ENGINE_PROGRAM, {"run", "--rescue", "--dev"}, environment);
    auto conn = qvwin::connect_pipe(kPipe, 10'000);
    if (!conn) return std::nullopt;
    auto started = engine::testing::call(
        *conn, engine::testing::app_request("startRescue", kBenchApp, std::nullopt, {{"sources", image.string()}}));
    if (!started || qvproto::get_text_or_empty(started->value, "error") != "") {
        std::printf("%s: startRescue failed: %s\n%s", road.name,
                    started ? qvproto::write_json(started->value).c_str() : "", engine.output().c_str());
        return std::nullopt;
    }
    std::string error;
    through_engine(*conn, qvproto::GuestOp::prepareStorage, {{"policy", "readonly"}}, error);
    through_engine(*conn, qvproto::GuestOp::assembleStorage, {{"policy", "readonly"}}, error);
    std::string path = std::string(kTarget) + "/big.bin";
    std::string other_path = std::string(kTarget) + "/other.bin";
    Figures figures;
    figures.what = "a file of the rescued volume";
    through_engine(*conn, qvproto::GuestOp::mountExport,
                   {{"access", "ro"}, {"device", "/dev/nbd0"}, {"exposure", "preview"}, {"options", "ro"},
                    {"target", kTarget}},
                   error);
    if (!error.empty()) {
        // Until the agent mounts volumes, the same bytes come from the rescue's workspace share.
        std::printf("%s: mountExport: %s; reading the file from the workspace share instead\n", road.name,
                    error.c_str());
        fs::copy_file(tree / "big.bin", host.path() / "ProgramData" / "Kestrelvane" / "RescueEngine" / "Rescue 1" /
                                            "workspace" / "big.bin");
        fs::copy_file(tree / "other.bin", host.path() / "ProgramData" / "Kestrelvane" / "RescueEngine" /
                                              "Rescue 1" / "workspace" / "other.bin");
        path = "/run/kestrelvane/host-share/big.bin";
        other_path = "/run/kestrelvane/host-share/other.bin";
        figures.what = "a file of the workspace share";
    }

    std::string vm_id;
    for (const auto& entry : fs::directory_iterator(host.path() / "vm")) vm_id = entry.path().filename().string();
    auto direct = qvwin::hvsock_connect(*qvwin::parse_guid_hex(vm_id), qvwin::vsock_service_id(4040), 5000);
    if (!direct) return std::nullopt;
    auto straight = [&](const std::string& file) {
        return [&, file](std::uint64_t offset) -> std::optional<std::uint64_t> {
            auto reply = qvproto::guest_exchange(
                *direct, qvproto::new_guest_request(static_cast<std::uint16_t>(qvproto::GuestOp::readFile),
                                                    read_form(file, offset)));
            if (!reply) return std::nullopt;
            return reply->body.size();
        };
    };
    auto passed = [&](std::uint64_t offset) -> std::optional<std::uint64_t> {
        auto body = through_engine(*conn, qvproto::GuestOp::readFile, read_form(path, offset), error);
        if (!body) return std::nullopt;
        const std::uint64_t size = body->size();
        g_rooms.body = std::move(*body);
        return size;
    };

    // Nothing has read either file yet: each first pass comes from the served disk. The file the
    // warm passes read is read last, so the VM's memory still holds it for them: two files do not
    // fit, and a chunk that had to come from the disk again would cost the road that reads it first.
    figures.direct_cold_s = timed_read(straight(other_path), engine.pid(), figures.direct_cold_cpu);
    figures.engine_cold_s = timed_read(passed, engine.pid(), figures.engine_cold_cpu);
    std::tie(figures.engine_warm_s, figures.direct_warm_s) =
        timed_turns(passed, straight(path), engine.pid(), figures.warm_cpu);
    if (!figures.complete()) std::printf("%s: a read failed: %s\n", road.name, error.c_str());

    engine::testing::call(*conn, engine::testing::app_request("stopRescue", kBenchApp, "r1"));
    engine.signal(SIGTERM);
    engine.wait_for(std::chrono::seconds(30));
    return figures;
}

// `only_qemu`: the hosted VM's road is left out; `only_hosted`: the QEMU VM's.
int run(bool only_qemu, bool only_hosted) {
    if (::geteuid() != 0) {
        std::printf("bench_rescue_passthrough skipped: needs root (hosted VMs)\n");
        return 0;
    }
    char folder[] = "/tmp/kv-bench-passthrough-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 1;
    const fs::path work = folder;
    const fs::path tree = work / "tree";
    const fs::path image = work / "source.img";
    fs::create_directories(tree);
    const std::string make = "dd if=/dev/urandom of='" + (tree / "big.bin").string() +
                             "' bs=1M count=1024 status=none && dd if=/dev/urandom of='" +
                             (tree / "other.bin").string() + "' bs=1M count=1024 status=none && truncate -s 2300M '" +
                             image.string() +
                             "' && mkfs.ext4 -q -F -L bench -d '" + tree.string() + "' '" + image.string() +
                             "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        fs::remove_all(work);
        return 1;
    }

    std::vector<Road> roads;
    if (!only_qemu) roads.push_back({"hosted VM", {std::string("KESTRELVANE_ENGINE_GUEST_DIR=") + KV_GUEST_IMAGE_DIR}});
    // Under QEMU (software emulation) when it and its image are there.
    if (only_hosted)
        std::printf("QEMU VM left out (argument hosted)\n");
    else if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0 &&
        fs::exists(fs::path(KV_QEMU_IMAGE_DIR) / "vmlinux"))
        roads.push_back({"QEMU VM",
                         {"KESTRELVANE_VM=qemu", std::string("KESTRELVANE_ENGINE_GUEST_DIR=") + KV_QEMU_IMAGE_DIR,
                          "KESTRELVANE_TEST_GUEST_WAIT_S=180"}});
    else
        std::printf("QEMU VM skipped: QEMU or its image is missing\n");

    const double mib = static_cast<double>(kFileBytes) / (1 << 20);
    int status = 0;
    for (const Road& road : roads) {
        auto figures = measure(road, image, tree);
        if (!figures || !figures->complete()) {
            status = 1;
            continue;
        }
        auto line = [&](const char* what, double seconds, const std::string& cpu) {
            std::printf("  %-48s %8.1f MiB/s (%.2f s)\n", what, mib / seconds, seconds);
            if (!cpu.empty()) std::printf("%s\n", cpu.c_str());
        };
        std::printf("%s, readFile of %s, 1 GiB in 1 MiB chunks:\n", road.name, figures->what.c_str());
        line("through the engine's pipe, first pass (cold):", figures->engine_cold_s, figures->engine_cold_cpu);
        line("through the engine's pipe, second pass (warm):", figures->engine_warm_s, "");
        std::printf("  for comparison, not the road:\n");
        line("straight to the agent's socket, cold:", figures->direct_cold_s, figures->direct_cold_cpu);
        line("straight to the agent's socket, warm:", figures->direct_warm_s, "");
        std::printf("  the two warm passes, taking turns chunk by chunk:\n%s\n", figures->warm_cpu.c_str());
        std::printf("  warm, pipe / straight: %.2f (goal >= 0.5)\n", figures->direct_warm_s / figures->engine_warm_s);
        // The floor on the same cores right after: the model relay of the same frame.
        const auto floor = bench::pipe_floor::measure(kFileBytes);
        if (floor.relayed_s > 0)
            std::printf("  the format's floor on these cores, a model relay / straight: %.2f (relay %.0f, straight %.0f MiB/s)\n",
                        floor.straight_s / floor.relayed_s, mib / floor.relayed_s, mib / floor.straight_s);
        bench::ratio_row(std::string(road.name) + " warm readFile, engine pipe / straight to the agent",
                         figures->direct_warm_s / figures->engine_warm_s, 0.5,
                         bench::printed("straight %.0f MiB/s", mib / figures->direct_warm_s));
        if (std::string(road.name) == "QEMU VM") {
            std::printf("  first pass through the engine's pipe under QEMU: goal >= 60 MiB/s\n");
            bench::table_row("QEMU VM cold readFile through the engine's pipe",
                             bench::printed("%.0f MiB/s", mib / figures->engine_cold_s), ">= 60 MiB/s",
                             bench::printed("straight cold %.0f MiB/s", mib / figures->direct_cold_s),
                             mib / figures->engine_cold_s >= 60);
        }
    }
    const auto dd_start = std::chrono::steady_clock::now();
    std::system(("dd if='" + (tree / "big.bin").string() + "' of=/dev/null bs=1M status=none").c_str());
    const double dd_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - dd_start).count();
    std::printf("dd of the file on the host: %8.1f MiB/s (%.2f s)\n", mib / dd_s, dd_s);
    fs::remove_all(work);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // As the engine does: large message buffers are kept for reuse instead of faulted in anew.
    qvwin::keep_freed_buffers_for_reuse();
    const std::string road = argc > 1 ? argv[1] : "";
    return run(road == "qemu", road == "hosted");
}
