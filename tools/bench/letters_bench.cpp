// A drive letter against the same kind of volume mounted straight on this machine: sequential
// write and read of a 1 GiB file and creating 10,000 small files. The letter's volume is an
// ext4 image served by the real guest agent; the direct one is an identical image on a loop
// device. Caches are dropped before each read; small files are made as cp makes them (argument
// "small": those alone).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "letter_fixture.hpp"

using letters::testing::LetterFixture;
using vellumd::testing::run_shell;

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kFileSize = std::size_t{1} << 30;
constexpr int kSmallFiles = 10000;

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

double small_files(const std::string& folder) {
    ::mkdir(folder.c_str(), 0755);
    return seconds_of([&] {
        for (int i = 0; i < kSmallFiles; ++i) {
            std::string path = folder + "/f" + std::to_string(i);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::write(fd, "small file\n", 11) != 11) std::perror("small file");
            ::close(fd);
        }
        ::sync();
    });
}

struct Figures {
    double write = 0, read = 0, small = 0;
};

// `only_small`: the 10,000 small files alone.
Figures run_on(const std::string& dir, bool only_small) {
    Figures f;
    if (!only_small) {
        f.write = write_big(dir + "/big");
        f.read = read_big(dir + "/big");
    }
    f.small = small_files(dir + "/small");
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const bool only_small = argc > 1 && std::string(argv[1]) == "small";
    std::string direct_dir = vellumd::testing::make_temp_dir("letters-bench");
    Figures direct;
    {
        std::string image = direct_dir + "/direct.img";
        std::string mnt = direct_dir + "/mnt";
        run_shell("mkdir -p " + mnt + " && truncate -s 1600M " + image + " && mkfs.ext4 -q -F " + image +
                  " >/dev/null && mount -o loop " + image + " " + mnt);
        direct = run_on(mnt, only_small);
        run_shell("umount " + mnt + " && rm -rf " + direct_dir);
    }
    LetterFixture fixture(false, "", 1600);
    if (!fixture.skip_reason().empty() || !fixture.ok()) {
        std::fprintf(stderr, "no letter: %s\n", fixture.skip_reason().c_str());
        return 1;
    }
    Figures letter;
    {
        letters::LetterSpec spec;
        spec.owner_sid = "S-1-22-1-0";
        auto mount = fixture.mount(spec);
        if (!mount) return 1;
        letter = run_on(fixture.drive_dir("D"), only_small);
    }
    auto mib_s = [](double secs) { return 1024.0 / secs; };
    std::printf("%-22s %12s %12s %8s %6s\n", "", "direct", "letter", "ratio", "goal");
    if (!only_small) {
        std::printf("%-22s %8.0f MiB/s %6.0f MiB/s %8.2f %6.1f\n", "sequential write 1 GiB", mib_s(direct.write),
                    mib_s(letter.write), direct.write / letter.write, 0.4);
        std::printf("%-22s %8.0f MiB/s %6.0f MiB/s %8.2f %6.1f\n", "sequential read 1 GiB", mib_s(direct.read),
                    mib_s(letter.read), direct.read / letter.read, 0.6);
    }
    std::printf("%-22s %10.2f s %10.2f s %8.2f %6.1f\n", "10,000 small files", direct.small, letter.small,
                direct.small / letter.small, 0.2);
    return 0;
}
