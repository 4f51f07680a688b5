// Boot to the guest agent's first frame with the utility VM under QEMU: software emulation (this
// machine has no usable KVM), the process held to two cores, Debian's kernel and the project's
// image. Each run starts a VM as the engine does (the stand-in compute service, the relay, the
// agent's status reply) and stops it again; the goal is 10 s.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/vm/guest_images.hpp"
#include "engine/vm/utility_vm.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"
#include "qvwin/compute/hcs_api.hpp"
#include "qvwin/service/engine_log.hpp"
#include "tools/bench/bench_timing.hpp"
#include "tools/bench/bench_table.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 3;
constexpr double kGoalSeconds = 10;

// The first two processors this process may use; false when it has fewer.
bool hold_to_two_cores() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &two);
        ++taken;
    }
    return taken == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
}

double file_mib(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

int run() {
    if (::geteuid() != 0) {
        std::printf("bench_qemu_boot skipped: needs root (the VM's launcher)\n");
        return 0;
    }
    if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) {
        std::printf("bench_qemu_boot skipped: QEMU is not installed\n");
        return 0;
    }
    if (!fs::exists(fs::path(KV_QEMU_IMAGE_DIR) / "vmlinux")) {
        std::printf("bench_qemu_boot skipped: the QEMU image was not built\n");
        return 0;
    }
    const bool two_cores = hold_to_two_cores();
    qvwin::testing::TempHostRoot host;
    ::setenv("KESTRELVANE_WINHOST_LIB_DIR", KV_COMPUTECORE_DIR, 1);
    ::setenv("KESTRELVANE_VM", "qemu", 1);
    ::setenv("KESTRELVANE_ENGINE_GUEST_DIR", KV_QEMU_IMAGE_DIR, 1);
    auto hcs = qvwin::load_hcs();
    auto images = engine::find_guest_images(host.path());
    if (!hcs || !images) {
        std::printf("bench_qemu_boot: %s\n", !hcs ? hcs.error().c_str() : images.error().c_str());
        return 1;
    }
    const fs::path data = host.path() / "ProgramData" / "Kestrelvane";
    auto log = qvwin::open_engine_log(data, false);
    engine::VmStartOptions options;
    options.console_log = data / "guest-console.log";
    options.policy = "readonly";
    options.guest_deadline = std::chrono::seconds(180);

    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) {
        std::shared_ptr<engine::UtilityVm> vm;
        const double seconds = seconds_of([&] {
            auto started = engine::start_utility_vm(*hcs, *images, options, log);
            if (started)
                vm = *started;
            else
                std::printf("run %d: %s\n", i + 1, started.error().message.c_str());
        });
        if (!vm) return 1;
        engine::stop_utility_vm(*vm);
        runs.push_back(seconds);
        std::printf("run %d: first agent frame after %.1f s\n", i + 1, seconds);
    }
    const double middle = median(runs);
    // The reference beside it, on the same cores: the host unpacking the initrd, as the guest's
    // kernel does first (the largest step of its start).
    const std::string unpack = "lz4 -dc '" + images->initrd.string() + "' >/dev/null 2>&1";
    std::vector<double> unpacks;
    for (int i = 0; i < kRuns; ++i) unpacks.push_back(seconds_of([&] { (void)std::system(unpack.c_str()); }));
    const double unpack_s = median(unpacks);
    std::printf(
        "qemu boot (TCG, %s, %.1f MiB kernel, %.1f MiB initrd): median %.1f s, best %.1f s, goal "
        "%.0f s: %s\n",
        two_cores ? "2 cores" : "all cores", file_mib(images->kernel), file_mib(images->initrd),
        middle, *std::min_element(runs.begin(), runs.end()), kGoalSeconds,
        middle <= kGoalSeconds ? "met" : "MISSED");
    bench::table_row(two_cores ? "qemu boot, 2 cores" : "qemu boot", bench::printed("%.1f s", middle),
                     bench::printed("<= %.0f s", kGoalSeconds), bench::printed("lz4 -dc of the initrd %.2f s", unpack_s),
                     middle <= kGoalSeconds);
    return 0;
}

}  // namespace

int main() {
    return run();
}
