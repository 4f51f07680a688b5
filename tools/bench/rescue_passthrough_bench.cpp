// One read of a 1 GiB file of a rescued volume with readFile in 1 MiB chunks, through the rescue
// engine's `guest` pass-through (pipe hop, JSON and base64) and straight to the guest agent's
// socket; dd of the same file on the host for scale. A first pass warms the caches, so both
// measured passes read the same cached bytes and differ only by their road.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/core/tests/engine_pipe_client.hpp"
#include "engine/core/tests/engine_process.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/reply_reading.hpp"
#include "qvwin/base/guid.hpp"
#include "qvwin/base/memory_reuse.hpp"
#include "qvwin/streams/hvsock.hpp"

namespace {

namespace fs = std::filesystem;
using engine::testing::Child;
using engine::testing::TempHost;

constexpr std::uint64_t kFileBytes = 1ULL << 30;
constexpr std::uint64_t kChunk = 1ULL << 20;
constexpr const char* kPipe = "\\\\.\\pipe\\KestrelvaneRescueEngine";
constexpr const char* kTarget = "/run/kestrelvane/rescue/bench";

const engine::testing::AppIdentity kBenchApp{"com.kestrelvane.bench", "Bench", "recovery"};

// One guest request through the engine, its reply read as the app reads it; the reply's body, or
// none on failure (with the text).
std::optional<qvproto::Bytes> through_engine(qvwin::PipeConnection& conn, qvproto::GuestOp op,
                                             const qvproto::TextMap& form, std::string& error) {
    static std::uint32_t id = 1;
    const std::string body = qvproto::encode_form(form);
    auto request = engine::testing::guest_request("r1", static_cast<std::uint16_t>(op), body, body.empty() ? 0 : 1,
                                                  ++id, kBenchApp);
    error = "the engine connection ended";
    if (!qvproto::write_pipe_frame(conn, qvproto::kFrameRequest, request)) return std::nullopt;
    auto received = qvproto::read_reply_frame(conn);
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

// Seconds for reading the file in 1 MiB chunks with `read_chunk`; negative when a read failed.
double timed_read(const std::function<std::optional<std::uint64_t>(std::uint64_t)>& read_chunk) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += kChunk) {
        auto got = read_chunk(offset);
        if (!got || *got != kChunk) return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

qvproto::TextMap read_form(const std::string& path, std::uint64_t offset) {
    return {{"length", std::to_string(kChunk)}, {"offset", std::to_string(offset)}, {"path", path}};
}

int run() {
    if (::geteuid() != 0) {
        std::printf("bench_rescue_passthrough skipped: needs root (hosted VMs)\n");
        return 0;
    }
    TempHost host;
    const fs::path tree = host.path() / "tree";
    const fs::path image = host.path() / "source.img";
    fs::create_directories(tree);
    const std::string make = "dd if=/dev/urandom of='" + (tree / "big.bin").string() +
                             "' bs=1M count=1024 status=none && truncate -s 1200M '" + image.string() +
                             "' && mkfs.ext4 -q -F -L bench -d '" + tree.string() + "' '" + image.string() +
                             "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return 1;

    Child engine(KV_ENGINE_PROGRAM, {"run", "--rescue", "--dev"},
                 {std::string("KESTRELVANE_WINHOST_LIB_DIR=") + KV_COMPUTECORE_DIR,
                  std::string("KESTRELVANE_ENGINE_GUEST_DIR=") + KV_GUEST_IMAGE_DIR});
    auto conn = qvwin::connect_pipe(kPipe, 10'000);
    if (!conn) return 1;
    auto started = engine::testing::call(
        *conn, engine::testing::app_request("startRescue", kBenchApp, std::nullopt, {{"sources", image.string()}}));
    if (!started || qvproto::get_text_or_empty(started->value, "error") != "") {
        std::printf("startRescue failed: %s\n%s", started ? qvproto::write_json(started->value).c_str() : "",
                    engine.output().c_str());
        return 1;
    }
    std::string error;
    through_engine(*conn, qvproto::GuestOp::prepareStorage, {{"policy", "readonly"}}, error);
    through_engine(*conn, qvproto::GuestOp::assembleStorage, {{"policy", "readonly"}}, error);
    std::string path = std::string(kTarget) + "/big.bin";
    std::string what = "a file of the rescued volume";
    through_engine(*conn, qvproto::GuestOp::mountExport,
                   {{"access", "ro"}, {"device", "/dev/nbd0"}, {"exposure", "preview"}, {"options", "ro"},
                    {"target", kTarget}},
                   error);
    if (!error.empty()) {
        // Until the agent mounts volumes, the same bytes come from the rescue's workspace share.
        std::printf("mountExport: %s; reading the file from the workspace share instead\n", error.c_str());
        fs::copy_file(tree / "big.bin", host.path() / "ProgramData" / "Kestrelvane" / "RescueEngine" / "Rescue 1" /
                                            "workspace" / "big.bin");
        path = "/run/kestrelvane/host-share/big.bin";
        what = "a file of the workspace share";
    }

    std::string vm_id;
    for (const auto& entry : fs::directory_iterator(host.path() / "vm")) vm_id = entry.path().filename().string();
    auto direct = qvwin::hvsock_connect(*qvwin::parse_guid_hex(vm_id), qvwin::vsock_service_id(4040), 5000);
    if (!direct) return 1;
    auto straight = [&](std::uint64_t offset) -> std::optional<std::uint64_t> {
        auto reply = qvproto::guest_exchange(
            *direct, qvproto::new_guest_request(static_cast<std::uint16_t>(qvproto::GuestOp::readFile),
                                                read_form(path, offset)));
        if (!reply) return std::nullopt;
        return reply->body.size();
    };
    auto passed = [&](std::uint64_t offset) -> std::optional<std::uint64_t> {
        auto body = through_engine(*conn, qvproto::GuestOp::readFile, read_form(path, offset), error);
        if (!body) return std::nullopt;
        return body->size();
    };

    timed_read(straight);  // warms the caches on the whole road
    const double direct_s = timed_read(straight);
    const double engine_s = timed_read(passed);
    const auto dd_start = std::chrono::steady_clock::now();
    std::system(("dd if='" + (tree / "big.bin").string() + "' of=/dev/null bs=1M status=none").c_str());
    const double dd_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - dd_start).count();
    if (direct_s <= 0 || engine_s <= 0) {
        std::printf("a read failed: %s\n", error.c_str());
        return 1;
    }
    const double mib = static_cast<double>(kFileBytes) / (1 << 20);
    std::printf("readFile of %s, 1 GiB in 1 MiB chunks:\n", what.c_str());
    std::printf("  straight to the agent's socket: %8.1f MiB/s (%.2f s)\n", mib / direct_s, direct_s);
    std::printf("  through the engine's guest pass-through: %8.1f MiB/s (%.2f s)\n", mib / engine_s, engine_s);
    std::printf("  dd of the file on the host: %8.1f MiB/s (%.2f s)\n", mib / dd_s, dd_s);
    std::printf("  pass-through / straight: %.2f (goal >= 0.6)\n", direct_s / engine_s);

    engine::testing::call(*conn, engine::testing::app_request("stopRescue", kBenchApp, "r1"));
    engine.signal(SIGTERM);
    engine.wait_for(std::chrono::seconds(30));
    return 0;
}

}  // namespace

int main() {
    // As the engine does: large message buffers are kept for reuse instead of faulted in anew.
    qvwin::keep_freed_buffers_for_reuse();
    return run();
}
