// A drive letter against the same kind of volume mounted straight on this machine: sequential
// write and read of a 1 GiB file and creating 10,000 small files. The letter's volume is an
// ext4 image served by the real guest agent; the direct one is an identical image on a loop
// device. Caches are dropped before each read; small files are made as cp makes them (argument
// "small": those alone), in rounds that take turns between the two volumes, each round ended by
// a flush of its own volume only (the letter's root flushed as a program would: a guest syncfs),
// so dirty data of other work on the machine stays out of the figure. The figure is the median of
// the rounds' ratios: a round's two halves run within seconds of each other, under the same load.
// Each round also makes the files through a FUSE file system that does nothing (the floor of any
// letter here, served by the letter's thread loop): the letter's cost a file against that floor.
// A second argument "no-floor" leaves it out (tools/bench/letters-requests traces the letter alone).
#include "tools/bench/fuse_floor_mount.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "letter_fixture.hpp"
#include "loop_mount.hpp"
#include "tools/bench/bench_table.hpp"

using letters::testing::LetterFixture;
using vellumd::testing::run_shell;

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kFileSize = std::size_t{1} << 30;
constexpr int kSmallFiles = 10000;
constexpr int kSmallRounds = 7;

void drop_caches() {
    ::sync();
    run_shell("echo 3 > /proc/sys/vm/drop_caches");
}

double write_big(const std::string& path) {
    std::vector<char> chunk(kChunk, 'k');
    return seconds_of([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (std::size_t done = 0; done < kFileSize; done += kChunk) {
            if (::write(fd, chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) std::perror("write");
        }
        ::fsync(fd);
        ::close(fd);
    });
}

double read_big(const std::string& path) {
    drop_caches();
    std::vector<char> chunk(kChunk);
    return seconds_of([&] {
        int fd = ::open(path.c_str(), O_RDONLY);
        std::size_t total = 0;
        for (;;) {
            ssize_t n = ::read(fd, chunk.data(), kChunk);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (total != kFileSize) std::fprintf(stderr, "read %zu bytes\n", total);
    });
}

struct SmallRound {
    double made = 0, flushed = 0;
    double total() const { return made + flushed; }
};

// Made into a new folder each round; `volume_root` is flushed at the end.
SmallRound small_files(const std::string& folder, const std::string& volume_root, bool through_letter) {
    ::mkdir(folder.c_str(), 0755);
    SmallRound round;
    round.made = seconds_of([&] {
        for (int i = 0; i < kSmallFiles; ++i) {
            std::string path = folder + "/f" + std::to_string(i);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, "small file\n", 11) != 11) std::perror("small file");
            ::close(fd);
        }
    });
    round.flushed = seconds_of([&] {
        int root = ::open(volume_root.c_str(), O_RDONLY | O_DIRECTORY);
        // syncfs through a letter reaches no guest; a flush of its root folder is the volume's.
        if (root < 0 || (through_letter ? ::fsync(root) : ::syncfs(root)) != 0) std::perror("flush");
        if (root >= 0) ::close(root);
    });
    return round;
}

// Seconds for the round's files through the do-nothing floor, which keeps no folder: the names
// carry the round instead. Negative when a file could not be made.
double floor_files(const std::string& root, int round) {
    bool failed = false;
    double seconds = seconds_of([&] {
        for (int i = 0; i < kSmallFiles && !failed; ++i) {
            std::string path = root + "/r" + std::to_string(round) + "f" + std::to_string(i);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            failed = fd < 0 || ::write(fd, "small file\n", 11) != 11;
            if (failed) std::perror(path.c_str());
            if (fd >= 0) ::close(fd);
        }
    });
    return failed ? -1 : seconds;
}

struct Figures {
    double write = 0, read = 0;
    std::vector<SmallRound> small;
    std::vector<double> floor;
};

}  // namespace

int main(int argc, char** argv) {
    const bool only_small = argc > 1 && std::string(argv[1]) == "small";
    const bool with_floor = !(argc > 2 && std::string(argv[2]) == "no-floor");
    std::string direct_dir = vellumd::testing::make_temp_dir("letters-bench");
    std::string image = direct_dir + "/direct.img";
    std::string direct_root = direct_dir + "/mnt";
    run_shell("mkdir -p " + direct_root + " && truncate -s 1600M " + image + " && mkfs.ext4 -q -F " + image +
              " >/dev/null && " + bench::writable_loop_mount_command(image, direct_root));
    Figures direct, letter;
    if (!only_small) {
        direct.write = write_big(direct_root + "/big");
        direct.read = read_big(direct_root + "/big");
        ::unlink((direct_root + "/big").c_str());
    }
    int status = 0;
    {
        LetterFixture fixture(false, "", 1600);
        std::unique_ptr<letters::LetterMount> mount;
        if (fixture.skip_reason().empty() && fixture.ok()) {
            letters::LetterSpec spec;
            spec.owner_sid = "S-1-22-1-0";
            mount = fixture.mount(spec);
        }
        if (!mount) {
            std::fprintf(stderr, "no letter: %s\n", fixture.skip_reason().c_str());
            status = 1;
        } else {
            std::string letter_root = fixture.drive_dir("D");
            const std::string floor_root = direct_dir + "/floor";
            ::mkdir(floor_root.c_str(), 0755);
            std::optional<bench::fuse_floor::FloorMount> floor;
            if (with_floor) floor.emplace(floor_root, true);
            if (with_floor && !floor->mounted) std::fprintf(stderr, "no do-nothing FUSE floor: its figure is left out\n");
            if (!only_small) {
                letter.write = write_big(letter_root + "/big");
                letter.read = read_big(letter_root + "/big");
                ::unlink((letter_root + "/big").c_str());
            }
            for (int round = 0; round < kSmallRounds; ++round) {
                std::string folder = "/small" + std::to_string(round);
                direct.small.push_back(small_files(direct_root + folder, direct_root, false));
                letter.small.push_back(small_files(letter_root + folder, letter_root, true));
                const bool floor_mounted = floor && floor->mounted;
                if (floor_mounted) letter.floor.push_back(floor_files(floor_root, round));
                const SmallRound& d = direct.small.back();
                const SmallRound& l = letter.small.back();
                std::printf("round %d: direct %.2f s (flush %.2f), letter %.2f s (flush %.2f), ratio %.2f", round + 1,
                            d.total(), d.flushed, l.total(), l.flushed, d.total() / l.total());
                if (floor_mounted) {
                    std::printf("; floor %.2f s, letter / floor %.2f", letter.floor.back(),
                                l.total() / letter.floor.back());
                }
                std::printf("\n");
            }
        }
    }
    run_shell("umount " + direct_root + " && rm -rf " + direct_dir);
    if (status != 0) return status;
    auto mib_s = [](double secs) { return 1024.0 / secs; };
    std::printf("%-22s %12s %12s %8s %6s\n", "", "direct", "letter", "ratio", "goal");
    if (!only_small) {
        std::printf("%-22s %8.0f MiB/s %6.0f MiB/s %8.2f %6.1f\n", "sequential write 1 GiB", mib_s(direct.write),
                    mib_s(letter.write), direct.write / letter.write, 0.4);
        bench::ratio_row("letter sequential write 1 GiB / volume", direct.write / letter.write, 0.4,
                         bench::printed("volume %.0f MiB/s", mib_s(direct.write)));
        std::printf("%-22s %8.0f MiB/s %6.0f MiB/s %8.2f %6.1f\n", "sequential read 1 GiB", mib_s(direct.read),
                    mib_s(letter.read), direct.read / letter.read, 0.6);
        bench::ratio_row("letter sequential read 1 GiB / volume", direct.read / letter.read, 0.6,
                         bench::printed("volume %.0f MiB/s", mib_s(direct.read)));
    }
    std::vector<double> direct_totals, letter_totals, ratios;
    for (std::size_t i = 0; i < direct.small.size(); ++i) {
        direct_totals.push_back(direct.small[i].total());
        letter_totals.push_back(letter.small[i].total());
        ratios.push_back(direct_totals.back() / letter_totals.back());
    }
    std::printf("%-22s %10.2f s %10.2f s %8.2f %6.1f  (medians of %d rounds)\n", "10,000 small files",
                median(direct_totals), median(letter_totals), median(ratios), 0.2, kSmallRounds);
    bench::ratio_row("letter 10,000 small files / volume", median(ratios), 0.2,
                     bench::printed("volume %.2f s", median(direct_totals)));
    std::vector<double> floor_ratios, floor_seconds;
    for (std::size_t i = 0; i < letter.floor.size(); ++i) {
        if (letter.floor[i] <= 0) continue;
        floor_seconds.push_back(letter.floor[i]);
        floor_ratios.push_back(letter_totals[i] / letter.floor[i]);
    }
    if (!floor_ratios.empty()) {
        const double us = 1e6 / kSmallFiles;
        std::printf("%-22s %8.1f us %7.1f us %8.2f %6s  (letter / do-nothing FUSE floor, medians)\n",
                    "a small file", median(floor_seconds) * us, median(letter_totals) * us, median(floor_ratios),
                    "<= 2.5");
        bench::table_row("letter small file / do-nothing FUSE floor", bench::printed("%.2fx", median(floor_ratios)),
                         "<= 2.50", bench::printed("floor %.1f us a file", median(floor_seconds) * us),
                         median(floor_ratios) <= 2.5);
    }
    return 0;
}
