// Time per probe_disk on a sparse 128-partition GPT image made with sfdisk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "qvwin/disks/disk_probe.hpp"

namespace {

namespace fs = std::filesystem;

// A temporary host root with one disk image in it, removed again by the destructor. `ok` tells
// whether the partition table was written.
struct Fixture {
    fs::path dir;
    bool ok = false;
    Fixture() {
        // An array rather than a literal pointer, since mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/qvwin-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::setenv("KESTRELVANE_HOST_ROOT", dir.c_str(), 1);
        ::setenv("KESTRELVANE_LISTED_DISKS_ONLY", "1", 1);
        fs::create_directories(dir / "disks");
        fs::path image = dir / "gpt128.img";
        std::string script = "label: gpt\n";
        // 128 partitions of 1 MiB take 128 MiB; the 160 MiB image leaves room for alignment and
        // both copies of the table.
        for (int i = 0; i < 128; ++i) script += "size=1MiB, type=L\n";
        std::string cmd = "truncate -s 160M " + image.string() + " && printf '" + script +
                          "' | sfdisk -q " + image.string() + " >/dev/null 2>&1";
        // The status is that of truncate if it fails, otherwise that of sfdisk, the last command
        // in the pipe.
        ok = std::system(cmd.c_str()) == 0;
        fs::create_symlink(image, dir / "disks" / "disk0");
    }
    ~Fixture() { fs::remove_all(dir); }
};

void BM_ProbeDisk128Gpt(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count; the
    // static builds the image once, outside the timed loop.
    static Fixture fixture;
    if (!fixture.ok) {
        state.SkipWithError("sfdisk could not build the image");
        return;
    }
    std::size_t partitions = 0;
    for (auto _ : state) {
        auto parts = qvwin::probe_disk(0);
        // Holds the last iteration's count, with 0 for a failed probe, so the counter shows
        // whether the table was really read.
        partitions = parts ? parts->size() : 0;
        benchmark::DoNotOptimize(parts);
    }
    state.counters["partitions"] = static_cast<double>(partitions);
}
BENCHMARK(BM_ProbeDisk128Gpt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
