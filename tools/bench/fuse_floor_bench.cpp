// What any file system served through FUSE costs on this machine for small files: 10,000 files
// made as bench_letters makes them (open with create, one small write, close), on an ext4 volume
// mounted straight from a loop device, and through a file system that keeps nothing and answers
// each request at once, mounted with a drive letter's options. It is served by libfuse's
// multi-threaded loop set as the letter sets it, and by a single thread. Its ratios to the direct
// volume bound what any letter can reach here, guest or none; it is a stand-in and proves no goal.
#include "tools/bench/fuse_floor_mount.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.hpp"
#include "loop_mount.hpp"
#include "tools/bench/bench_table.hpp"

using bench::fuse_floor::FloorMount;

namespace {

constexpr int kFiles = 10000;
constexpr int kRounds = 5;

// Mount points, for a stop by a signal: no auto-unmount helper is used, as it outlives the
// bench's folder and complains.
char mount_points[2][64];

void unmount_and_leave(int) {
    for (const char* point : mount_points) {
        if (point[0] != '\0') ::umount2(point, MNT_DETACH);
    }
    ::_exit(2);
}

// Microseconds a file; a negative figure when a file could not be made. Names are new in each
// round, as each of bench_letters' rounds makes a new folder.
double small_files(const std::string& folder, int round) {
    bool failed = false;
    double seconds = seconds_of([&] {
        for (int i = 0; i < kFiles && !failed; ++i) {
            std::string path = folder + "/r" + std::to_string(round) + "f" + std::to_string(i);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            failed = fd < 0 || ::write(fd, "small file\n", 11) != 11;
            if (failed) std::perror(path.c_str());
            if (fd >= 0) ::close(fd);
        }
    });
    return failed ? -1 : seconds * 1e6 / kFiles;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main() {
    char pattern[] = "/tmp/fuse-floor.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    const std::string image = dir + "/direct.img", direct = dir + "/direct", many = dir + "/many",
                      one = dir + "/one";
    for (const auto& folder : {direct, many, one}) ::mkdir(folder.c_str(), 0755);
    std::snprintf(mount_points[0], sizeof mount_points[0], "%s", many.c_str());
    std::snprintf(mount_points[1], sizeof mount_points[1], "%s", one.c_str());
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, unmount_and_leave);
    int status = shell("truncate -s 256M " + image + " && mkfs.ext4 -q -F " + image + " >/dev/null && " +
                       bench::writable_loop_mount_command(image, direct));
    std::vector<double> direct_us, many_us, one_us;
    if (status == 0) {
        FloorMount many_mount(many, true), one_mount(one, false);
        if (!many_mount.mounted || !one_mount.mounted) {
            std::fprintf(stderr, "no FUSE mount\n");
            status = 1;
        } else {
            for (int round = 0; round < kRounds && status == 0; ++round) {
                direct_us.push_back(small_files(direct, round));
                many_us.push_back(small_files(many, round));
                one_us.push_back(small_files(one, round));
                for (const auto* figures : {&direct_us, &many_us, &one_us}) {
                    if (figures->back() < 0) status = 1;
                }
            }
        }
    }
    shell("umount " + direct + " 2>/dev/null");
    std::filesystem::remove_all(dir);
    if (status != 0 || direct_us.empty()) return 1;
    const double d = median(direct_us), m = median(many_us), o = median(one_us);
    std::printf("10,000 small files, microseconds a file (medians of %d rounds; a stand-in: proves no goal)\n", kRounds);
    std::printf("  ext4 volume directly                         %7.1f\n", d);
    std::printf("  FUSE doing nothing, the letter's thread loop %7.1f  ratio %.2f\n", m, d / m);
    std::printf("  FUSE doing nothing, one thread               %7.1f  ratio %.2f\n", o, d / o);
    bench::table_row("do-nothing FUSE floor, the letter's thread loop, us a small file", bench::printed("%.1f us", m), "",
                     bench::printed("ext4 directly %.1f us", d), true);
    return 0;
}
