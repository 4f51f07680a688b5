// The signature scan of the agent on a 2 GiB disk (a loop device over tmpfs) next to a sequential
// dd read of the same disk. The imaging job has its own bench, against ddrescue run by hand.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "agent_harness.hpp"
#include "bench_timing.hpp"
#include "qvproto/guest_frame.hpp"
#include "tools/bench/bench_table.hpp"

using namespace vellumd::testing;
using qvproto::GuestOp;

namespace {

// Compares a signature scan run by the agent with a plain dd read of the same loop device. main
// fills an image with random bytes on a tmpfs, attaches it read-only and starts an agent that is
// given the device. Both paths are timed with best_of; the scan goes through run_job, which starts
// one job and polls until it ends. A missing agent setup, tmpfs or loop device ends the bench with
// a message and exit code 0.
constexpr auto op(GuestOp o) { return static_cast<std::uint16_t>(o); }
constexpr long long kDiskBytes = 2LL << 30;

// The trailing newline is cut because the result is placed inside quotes in later commands. If
// popen fails the result is empty, which main's /dev/loop check then rejects.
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

// Starts a job and waits for its end, polling as the app's worker would but more often.
void run_job(GuestClient& client, const std::vector<std::pair<std::string, std::string>>& request) {
    if (client.call(op(GuestOp::startJob), request).status != 0) std::abort();
    for (;;) {
        // The pause comes before the first query, so each timed job lasts at least 20 ms and may
        // be seen to end about one pause late.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto state = client.call(op(GuestOp::jobStatus)).form()["state"];
        if (state == "finished") return;
        if (state != "running") std::abort();
    }
}

}  // namespace

int main() {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) {
        std::printf("bench_agent_jobs skipped: %s\n", reason.c_str());
        return 0;
    }
    std::string dir = make_temp_dir("bench-jobs");
    std::string disk_dir = dir + "/disk";
    run_shell("mkdir -p '" + disk_dir + "'");
    // The image takes 2048 MiB, so a 2100 MiB limit leaves 52 MiB to spare.
    if (::mount("tmpfs", disk_dir.c_str(), "tmpfs", 0, "size=2100m") != 0) {
        std::printf("bench_agent_jobs skipped: no tmpfs\n");
        ::umount2(disk_dir.c_str(), MNT_DETACH);
        return 0;
    }
    run_shell("head -c " + std::to_string(kDiskBytes) + " /dev/urandom > '" + disk_dir + "/disk.img'");
    std::string loop = output_of("losetup -f --show -r '" + disk_dir + "/disk.img'");
    if (loop.rfind("/dev/loop", 0) != 0) {
        std::printf("bench_agent_jobs skipped: no loop device\n");
        ::umount2(disk_dir.c_str(), MNT_DETACH);
        return 0;
    }
    AgentOptions options;
    options.devices = {loop};
    AgentProcess agent(options);
    GuestClient client = agent.connect();

    double dd_read = best_of(2, [&] { run_shell("dd if='" + loop + "' of=/dev/null bs=1M status=none"); });
    double scan = best_of(2, [&] {
        run_job(client, {{"kind", "signature_scan"}, {"device", loop}, {"length", "0"}});
    });

    double mib = static_cast<double>(kDiskBytes >> 20);
    std::printf("signature scan 2 GiB: %.3f s (%.0f MiB/s); dd read bs=1M: %.3f s (%.0f MiB/s); ratio %.2f (goal >= 0.80)\n",
                scan, mib / scan, dd_read, mib / dd_read, dd_read / scan);
    // Time of dd over time of the scan, so higher is better: 1.0 s for dd and 1.25 s for the scan
    // give 0.80, just at the goal.
    bench::ratio_row("signature scan 2 GiB / dd read", dd_read / scan, 0.80,
                     bench::printed("dd %.0f MiB/s", mib / dd_read));
    agent.stop();
    // The loop device keeps the image open, so it is detached before the tmpfs is unmounted, and
    // the folder is removed last.
    run_shell("losetup -d '" + loop + "'");
    ::umount2(disk_dir.c_str(), MNT_DETACH);
    run_shell("rm -rf '" + dir + "'");
    return 0;
}
