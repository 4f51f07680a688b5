// The results lists of the real window, offscreen, on the road a user's input takes: the rescue
// engine runs as its own program with its hosted VM and guest agent, the volume is an ext4 disk
// the engine serves to the guest, holding two camera folders of 100,000 entries each (or the
// size `--entries N` gives) whose photos are 4000 x 3000 JPEGs, and the worker's loop reads the folders and the pictures through
// the engine's pipe as in use; with `--larger N` a third folder of N entries, and the figures that
// grow with a folder's size timed at both sizes in turns. Each case times from the input to the first frame drawn after its
// effect was applied, and takes the longest stall of the UI thread on the way. Besides the
// cases the stand-in bench has, it times the disk's opening and the first folder opened after
// it, whose listing the guest reads from the disk, not from its caches.
#include <dirent.h>
#include <time.h>
#include <stdlib.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/common/engine_client/engine_session.hpp"
#include "engine/core/tests/engine_process.hpp"
#include "qvproto/guest_client.hpp"
#include "qvwin/base/guid.hpp"
#include "qvwin/streams/hvsock.hpp"
#include "qvwin/streams/pipes.hpp"
#include "tools/bench/bench_exit_cleanup.hpp"
#include "tools/bench/bench_timing.hpp"
#include "tools/bench/camera_disk.hpp"
#include "tools/bench/results_lists_window.hpp"

namespace {

namespace fs = std::filesystem;
using results_bench::Clock;
using results_bench::entries_text;
using results_bench::folder_entries;

using results_bench::kPictureFiles;
using results_bench::make_disk;
constexpr const char* kTarget = "/run/kestrelvane/rescue/nbd0";
constexpr const char* kRescuePipe = "\\\\.\\pipe\\KestrelvaneRescueEngine";

// The volume opened read-only on a rescue of the disk, as the app's read-only start does.
void open_volume(apps::Worker& worker, const fs::path& image) {
    const std::vector<std::string> sources{image.string()};
    auto rescue = apps::start_rescue(worker.state.engine, sources, "", false);
    if (!rescue) qFatal("the rescue did not start: %s", rescue.error().message.c_str());
    for (auto [action, fields] : std::vector<std::pair<qvproto::GuestOp, apps::GuestFields>>{
             {qvproto::GuestOp::prepareStorage, {{"policy", "readonly"}, {"lvm", "0"}, {"zfs", "0"}}},
             {qvproto::GuestOp::assembleStorage, {{"policy", "readonly"}}},
             {qvproto::GuestOp::mountExport,
              {{"device", "/dev/nbd0"}, {"target", kTarget}, {"fstype", ""}, {"options", "ro"},
               {"exposure", "preview"}, {"access", "ro"}}}}) {
        auto reply = apps::guest_request(worker.state.engine, action, fields);
        if (!reply)
            qFatal("%s failed: %s", std::string(qvproto::guest_op_name(static_cast<std::uint32_t>(action))).c_str(),
                   reply.error().c_str());
    }
    auto rows = apps::read_dir_listing(worker, kTarget);
    // Seen while other rescue engines with hosted VMs ran on the machine (an aborted run's
    // left behind, or another checkout's tests): the opened disk's root listed nothing.
    if (!rows || rows->empty()) qFatal("root not read: %s", rows ? "no entries" : rows.error().text().c_str());
    auto& listing = worker.state.listing.emplace();
    listing.mount_target = kTarget;
    listing.crumbs = {{"CAMERA", ""}, {"CAMERA", kTarget}};
    listing.rows = std::move(*rows);
}

// A large folder's whole listing, page after page, straight from the guest agent's socket: the
// guest reading its disk's folder and writing the pages (in brief records, or names alone, when
// asked). Milliseconds; negative on failure.
enum class Records { Whole, Brief, Names };
double straight_listing_ms(const fs::path& host, const std::string& folder, Records records = Records::Whole) {
    std::string vm_id;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(host / "vm", ec)) vm_id = entry.path().filename().string();
    auto guid = qvwin::parse_guid_hex(vm_id);
    if (!guid) return -1;
    auto agent = qvwin::hvsock_connect(*guid, qvwin::vsock_service_id(4040), 5000);
    if (!agent) return -1;
    const auto start = Clock::now();
    std::string offset = "0";
    for (;;) {
        qvproto::TextMap keys{{"path", folder}, {"limit", "4096"}, {"offset", offset}};
        if (records == Records::Brief) keys.emplace("brief", "1");
        if (records == Records::Names) keys.emplace("details", "0");
        auto reply = qvproto::guest_exchange(*agent, qvproto::new_guest_request(9, keys));
        if (!reply) return -1;
        // The page's last line says where the next one starts.
        const std::string_view body(reinterpret_cast<const char*>(reply->body.data()), reply->body.size());
        const std::size_t next = body.rfind("next_offset=");
        if (next == std::string_view::npos || body.find('\n', next) + 1 != body.size()) break;
        offset = std::string(body.substr(next + 12, body.size() - next - 13));
    }
    return results_bench::ms_between(start, Clock::now());
}

// The fields of a process's /proc status line from its state (the third) on: its name, which
// may hold spaces, is left out. Empty when the process is gone.
std::istringstream stat_fields(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    return std::istringstream(name_end == std::string::npos ? std::string() : text.substr(name_end + 1));
}

// The processor time a process used so far, its threads' together, user and system; 0 when it
// is gone. Coarse (the kernel's ticks), but unlike the wall clock hardly moved by other work.
double cpu_ms(pid_t pid) {
    std::istringstream fields = stat_fields(std::to_string(pid));
    std::string field;
    long long ticks = 0;
    // From the state (the third field) on: user time is the 14th, system time the 15th.
    for (int at = 3; at <= 15 && fields >> field; ++at)
        if (at >= 14) ticks += std::atoll(field.c_str());
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processes below `root`: the engine's hosted VM with its guest programs.
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            const pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::istringstream fields = stat_fields(entry->d_name);
            std::string state;
            pid_t ppid = 0;
            if (fields >> state >> ppid) parent[pid] = ppid;
        }
        ::closedir(proc);
    }
    std::vector<pid_t> below;
    for (const auto& [pid, ppid] : parent) {
        for (pid_t up = ppid; up > 1; up = parent.contains(up) ? parent[up] : 0) {
            if (up == root) {
                below.push_back(pid);
                break;
            }
        }
    }
    return below;
}

// The processor time this thread used so far.
double thread_cpu_ms() {
    timespec at{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
    return static_cast<double>(at.tv_sec) * 1000.0 + static_cast<double>(at.tv_nsec) / 1e6;
}

// Processor time of the three on a listing's road: the hosted VM (the guest agent reading the
// folder), the engine (relaying the pages), and this thread (reading the pages as the worker
// does; the window's threads make thumbnails meanwhile).
struct RoadCpu {
    double guest = 0;
    double engine = 0;
    double worker = 0;
    static RoadCpu now(pid_t engine_pid) {
        RoadCpu at;
        for (pid_t pid : descendants(engine_pid)) at.guest += cpu_ms(pid);
        at.engine = cpu_ms(engine_pid);
        at.worker = thread_cpu_ms();
        return at;
    }
};

// Where a large folder's first rows spend their time: the guest's listing alone, then the
// same read through the engine's pipe as the worker reads it (the engine's hop and the app's
// reading of the pages added), each the median of `runs`. The window's own part is the rest of
// the first rows' figure. The first rows themselves need only the folder's names (read without
// any entry's status), their order, and the details of the rows shown first.
void listing_roads(const fs::path& host, const qvproto::RescueRecord& rescue, pid_t engine_pid, int runs) {
    const std::string folder = std::string(kTarget) + "/DCIM";
    apps::EngineSession session = apps::new_engine_session();
    session.rescue = rescue;
    std::vector<double> straight, brief_straight, names_straight, piped, brief_piped, names_piped, first_rows;
    RoadCpu brief_cpu;
    for (int turn = 0; turn < runs; ++turn) {
        straight.push_back(straight_listing_ms(host, folder));
        brief_straight.push_back(straight_listing_ms(host, folder, Records::Brief));
        names_straight.push_back(straight_listing_ms(host, folder, Records::Names));
        auto start = Clock::now();
        auto rows = apps::read_folder_as_listed(session, folder);
        if (!rows || rows->size() != folder_entries) {
            std::printf("the listing through the engine failed\n");
            return;
        }
        piped.push_back(results_bench::ms_between(start, Clock::now()));
        const RoadCpu before = RoadCpu::now(engine_pid);
        start = Clock::now();
        // Each read into the memory of the rows read before, as the worker reads a folder into
        // the memory of the rows it left, and its whole listing into that of its names.
        rows = apps::read_folder_as_listed(session, folder, std::nullopt, apps::ListingDetail::Brief,
                                           std::move(*rows));
        if (!rows || rows->size() != folder_entries) {
            std::printf("the brief listing through the engine failed\n");
            return;
        }
        brief_piped.push_back(results_bench::ms_between(start, Clock::now()));
        const RoadCpu after = RoadCpu::now(engine_pid);
        brief_cpu.guest += (after.guest - before.guest) / runs;
        brief_cpu.engine += (after.engine - before.engine) / runs;
        brief_cpu.worker += (after.worker - before.worker) / runs;
        start = Clock::now();
        auto names = apps::read_folder_names(session, folder, std::move(*rows));
        if (!names || names->size() != folder_entries) {
            std::printf("the names through the engine failed\n");
            return;
        }
        names_piped.push_back(results_bench::ms_between(start, Clock::now()));
        std::vector<std::string> first;
        for (std::uint32_t index : apps::first_dir_entries_in_order(*names, 400))
            first.push_back((*names)[index].name);
        auto details = apps::read_named_entries(session, folder, first);
        if (!details || details->size() != first.size()) {
            std::printf("the first rows' details through the engine failed\n");
            return;
        }
        first_rows.push_back(results_bench::ms_between(start, Clock::now()));
    }
    std::printf("%-46s median %6.1f ms straight from the agent's socket, %6.1f ms through the "
                "engine's pipe with the pages read as the worker reads them (%d runs)\n",
                ("a folder's whole listing, " + entries_text()).c_str(), median(straight), median(piped), runs);
    std::printf("%-46s median %6.1f ms straight from the agent's socket, %6.1f ms through the "
                "engine's pipe, in brief records (what a row and an order by size or time need) as "
                "the worker reads a folder it shows (%d runs)\n",
                "", median(brief_straight), median(brief_piped), runs);
    std::printf("%-46s processor time of a brief listing through the engine's pipe, on average: %6.1f ms the "
                "hosted VM's, %6.1f ms the engine's, %6.1f ms the reading thread's (as the worker's)\n",
                "", brief_cpu.guest, brief_cpu.engine, brief_cpu.worker);
    std::printf("%-46s median %6.1f ms its names alone straight from the agent's socket, %6.1f ms through the "
                "engine's pipe read as the worker reads them, %6.1f ms with their order and the first 400 rows' "
                "details (%d runs)\n",
                ("a folder's first rows, " + entries_text()).c_str(), median(names_straight), median(names_piped),
                median(first_rows), runs);
}

}  // namespace

int main(int argc, char** argv) {
    // `--entries N` anywhere: the camera folders' size (100,000 when not given); `--larger N`:
    // the larger folder's.
    if (!results_bench::take_entries_argument(argc, argv)) {
        std::printf("%s: --entries and --larger take a folder size of at least 1,000\n", argv[0]);
        return 2;
    }
    if (::geteuid() != 0) {
        std::printf("bench_recovery_results_lists skipped: needs root (hosted VMs, FUSE and loop devices)\n");
        return 0;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_QUICK_BACKEND", "software", 0);
    const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
    // "roads" after the runs: only the disk's opening and where a large folder's listing spends
    // its time, for comparing builds in turns within minutes.
    const bool only_roads = argc > 2 && std::string(argv[2]) == "roads";
    QGuiApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A private host root: no settings, log, results or engine of the machine's own.
    engine::testing::TempHost host;
    results_bench::clean_up_on_any_exit(host.path());
    ::setenv("LOCALAPPDATA", (host.path() / "local").c_str(), 1);
    const auto made_at = Clock::now();
    const fs::path image = make_disk(host.path() / "disk");
    std::printf("disk with two folders of %zu entries and %zu in a larger one made in %.1f s\n", folder_entries,
                results_bench::larger_entries, std::chrono::duration<double>(Clock::now() - made_at).count());
    engine::testing::Child engine(KV_ENGINE_PROGRAM, {"run", "--rescue", "--dev"},
                                  {std::string("KESTRELVANE_WINHOST_LIB_DIR=") + KV_COMPUTECORE_DIR,
                                   std::string("KESTRELVANE_ENGINE_GUEST_DIR=") + KV_GUEST_IMAGE_DIR});
    results_bench::end_engine_on_any_exit(engine.pid());
    if (!qvwin::connect_pipe(kRescuePipe, 10'000)) qFatal("no engine: %s", engine.output().c_str());
    {
        double opening_ms = 0;
        qvproto::RescueRecord rescue;
        results_bench::Bench bench([&](apps::Worker& worker) {
            const auto start = Clock::now();
            open_volume(worker, image);
            opening_ms = results_bench::ms_between(start, Clock::now());
            rescue = *worker.state.engine.rescue;
        });
        std::printf("results lists on the real road: the rescue engine with its hosted VM, an ext4 disk "
                    "served to the guest, folders of %zu entries, %d different 4000 x 3000 JPEG photos; "
                    "load average %s:\n",
                    folder_entries, kPictureFiles, results_bench::load_average().c_str());
        std::printf("%-46s %.0f ms (rescue start, storage, mount and the root's listing)\n",
                    "the disk's opening", opening_ms);
        std::printf("%-46s longest UI stall %5.1f ms over 2 s (no goal: the machine's load alone)\n",
                    "idle window", bench.idle_stall(2000));
        results_bench::Figures first;
        first.add(bench.open_folder("DCIM"));
        // Timed after the first folder's opening: ls would read the disk before the guest.
        const results_bench::Anchors anchors = results_bench::anchors_of(
            bench,
            [&](const char* options, const char* folder) {
                return bench::printed("ls %s of the folder %.1f ms", options,
                                      results_bench::ls_ms(image, folder, options, ""));
            },
            [&](const char* folder) {
                return bench::printed("std::sort of the folder's rows by size %.1f ms",
                                      results_bench::std_sort_by_size_ms(image, folder));
            });
        results_bench::print_line("first double-click after the disk opened", first, 1000, false,
                                  anchors.folder("-l", "DCIM"));
        bench.go_up();
        listing_roads(host.path(), rescue, engine.pid(), only_roads ? runs : 9);
        if (!only_roads) {
            results_bench::run_cases(bench, runs, anchors);
            results_bench::growth_cases(bench, anchors);
        }
        std::printf("load average at the end %s; the view was found elsewhere %d times\n",
                    results_bench::load_average().c_str(), bench.moved_views());
    }
    results_bench::forget_engine();
    engine.signal(SIGTERM);
    if (!engine.wait_for(std::chrono::seconds(30))) std::printf("the engine did not stop within 30 s\n");
    return 0;
}
