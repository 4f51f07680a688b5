// The worker's time on one folder of 100,000 found files: ordering the rows and posting the
// listing, and one click (selection, status line and details of the clicked row). Posts are
// kept, as the window's queue would keep them, and dropped outside the timing.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "apps/recovery/worker/results_ordering.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace {

constexpr std::size_t kEntries = 100000;

std::vector<apps::DirEntry> folder_entries() {
    std::vector<apps::DirEntry> rows;
    rows.reserve(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
        apps::DirEntry e;
        e.is_dir = i % 50 == 0;
        e.name = (e.is_dir ? "folder " : "IMG_") + std::to_string((i * 7919) % kEntries) +
                 (e.is_dir ? "" : ".jpg");
        e.path = "/run/kestrelvane/rescue/nbd0p1/DCIM/" + e.name;
        e.mtime = std::to_string(1600000000 + (i * 104729) % 90000000);
        e.size = e.is_dir ? 0 : 1000 + (i * 31337) % 8000000;
        rows.push_back(std::move(e));
    }
    apps::sort_dir_entries(rows);
    return rows;
}

struct Bench {
    std::vector<apps::UiUpdateKind> posted;
    apps::Worker worker;

    Bench() {
        worker.post = [this](apps::UiUpdateKind update) { posted.push_back(std::move(update)); };
        worker.now = [] { return apps::Clock::now(); };
        worker.state.export_cancel = std::make_shared<std::atomic<bool>>(false);
        apps::Listing listing;
        listing.mount_target = "/run/kestrelvane/rescue/nbd0p1";
        listing.crumbs = {{"U 盘", ""}, {"DATA", listing.mount_target},
                          {"DCIM", listing.mount_target + "/DCIM"}};
        listing.rows = folder_entries();
        worker.state.listing = std::move(listing);
    }
};

void BM_OrderAndPostListing(benchmark::State& state) {
    Bench b;
    std::size_t column = 0;
    for (auto _ : state) {
        // Each pass a new column, so every pass really reorders all rows.
        apps::sort_listing(b.worker, column++ % 3);
        state.PauseTiming();
        b.posted.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

// The same with every row's texts made again at each pass, as before they were kept.
void BM_OrderAndPostListingFormattingEveryRow(benchmark::State& state) {
    Bench b;
    std::size_t column = 0;
    for (auto _ : state) {
        b.worker.state.listing->row_texts.clear();
        apps::sort_listing(b.worker, column++ % 3);
        state.PauseTiming();
        b.posted.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

void BM_OneClick(benchmark::State& state) {
    Bench b;
    apps::sort_listing(b.worker, apps::kSizeColumn);
    b.posted.clear();
    std::size_t index = 0;
    for (auto _ : state) {
        // Folders sit first: a click on one shows its details without reading the guest.
        apps::click_entry(b.worker, index++ % (kEntries / 50), false, false);
        state.PauseTiming();
        b.posted.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

// The two halves of a listing post: the order alone, and the rows as the window shows them.
void BM_OrderOnly(benchmark::State& state) {
    std::vector<apps::DirEntry> rows = folder_entries();
    std::uint64_t column = 0;
    for (auto _ : state) apps::sort_rows(rows, column++ % 3, false);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

void BM_RowsOnly(benchmark::State& state) {
    Bench b;
    for (auto _ : state) benchmark::DoNotOptimize(apps::visible_rows(b.worker));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
}

}  // namespace

BENCHMARK(BM_OrderOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RowsOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OrderAndPostListing)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OrderAndPostListingFormattingEveryRow)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OneClick)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
