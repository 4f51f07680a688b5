// The agent's imaging job against GNU ddrescue run by hand with the same command line on the
// same disk into the same folder, so the figure is the job's own overhead (request, image
// preallocation, job log, status polling) and not ddrescue's options. The disk is a loop
// device over tmpfs and the folder a tmpfs, so the machine's disk does not decide the figures.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.hpp"
#include "bench_timing.hpp"
#include "qvproto/guest_frame.hpp"
#include "tools/bench/bench_table.hpp"

using namespace vellumd::testing;
using qvproto::GuestOp;

namespace {

constexpr auto op(GuestOp o) { return static_cast<std::uint16_t>(o); }
constexpr long long kDiskBytes = 1LL << 30;
// The same copy varies by a tenth between runs on a busy machine; five runs steady the medians.
constexpr int kRuns = 5;
constexpr const char* kShare = "/run/kestrelvane/host-share";

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 256> line{};
        while (std::fgets(line.data(), line.size(), p) != nullptr) out += line.data();
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Starts the job and waits for its end, asking for its state every 50 ms. The wait for the next
// question counts against the job (at most 50 ms of a run of about a second). Asking every few
// milliseconds slowed the copy itself by a tenth: each question wakes the agent, which looks at
// the job and its map, where the app asks every two seconds.
bool run_job(GuestClient& client, const std::string& loop) {
    auto started = client.call(op(GuestOp::startJob), {{"kind", "ddrescue"},
                                                       {"device", loop},
                                                       {"image", std::string(kShare) + "/job.img"},
                                                       {"mapfile", std::string(kShare) + "/job.map"}});
    if (started.status != 0) {
        std::fprintf(stderr, "startJob: %s\n", started.message().c_str());
        return false;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto state = client.call(op(GuestOp::jobStatus)).form()["state"];
        if (state == "finished") return true;
        if (state != "running") {
            std::fprintf(stderr, "imaging job ended %s\n", state.c_str());
            return false;
        }
    }
}

}  // namespace

int main() {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) {
        std::printf("bench_imaging skipped: %s\n", reason.c_str());
        return 0;
    }
    if (run_shell("command -v ddrescue >/dev/null") != 0) {
        std::printf("bench_imaging skipped: no ddrescue\n");
        return 0;
    }
    std::string dir = make_temp_dir("bench-imaging");
    std::string disk_dir = dir + "/disk";
    std::string share = dir + "/share";
    run_shell("mkdir -p '" + disk_dir + "' '" + share + "'");
    if (::mount("tmpfs", disk_dir.c_str(), "tmpfs", 0, "size=1100m") != 0 ||
        ::mount("tmpfs", share.c_str(), "tmpfs", 0, "size=2300m") != 0) {
        std::printf("bench_imaging skipped: no tmpfs\n");
        ::umount2(disk_dir.c_str(), MNT_DETACH);
        run_shell("rm -rf '" + dir + "'");
        return 0;
    }
    run_shell("head -c " + std::to_string(kDiskBytes) + " /dev/urandom > '" + disk_dir + "/disk.img'");
    std::string loop = output_of("losetup -f --show -r '" + disk_dir + "/disk.img'");
    int rc = 1;
    if (loop.rfind("/dev/loop", 0) != 0) {
        std::printf("bench_imaging skipped: no loop device\n");
        rc = 0;
    } else {
        AgentOptions options;
        options.devices = {loop};
        options.binds = {{share, kShare}};
        AgentProcess agent(options);
        GuestClient client = agent.connect();
        client.call(op(GuestOp::mountHostShare));
        // The job's command line for a request without options (preset fast, direct access).
        std::string by_hand = "ddrescue --mapfile-interval=5 -q -d -n --skip-size=64Ki -- '" + loop + "' '" + share +
                              "/hand.img' '" + share + "/hand.map'";
        std::vector<double> hand, job;
        bool ok = true;
        // The two take turns going first, so neither always runs just after the other's gigabyte
        // was freed.
        auto run_by_hand = [&] {
            hand.push_back(seconds_of([&] { ok = ok && run_shell(by_hand) == 0; }));
            run_shell("rm -f '" + share + "/hand.img' '" + share + "/hand.map'");
        };
        auto run_as_job = [&] {
            job.push_back(seconds_of([&] { ok = ok && run_job(client, loop); }));
            run_shell("rm -f '" + share + "/job.img' '" + share + "/job.map'");
        };
        for (int i = 0; i < kRuns && ok; ++i) {
            if (i % 2 == 0) {
                run_by_hand();
                run_as_job();
            } else {
                run_as_job();
                run_by_hand();
            }
        }
        if (ok) {
            double mib = static_cast<double>(kDiskBytes >> 20);
            double h = median(hand), j = median(job);
            std::printf("imaging job 1 GiB: %.3f s (%.0f MiB/s); ddrescue by hand: %.3f s (%.0f MiB/s); ratio %.2f "
                        "(goal >= 0.95)\n",
                        j, mib / j, h, mib / h, h / j);
            bench::ratio_row("imaging job 1 GiB / ddrescue by hand", h / j, 0.95,
                             bench::printed("ddrescue %.0f MiB/s", mib / h));
            rc = 0;
        }
        agent.stop();
        run_shell("losetup -d '" + loop + "'");
    }
    ::umount2(disk_dir.c_str(), MNT_DETACH);
    ::umount2(share.c_str(), MNT_DETACH);
    run_shell("rm -rf '" + dir + "'");
    return rc;
}
