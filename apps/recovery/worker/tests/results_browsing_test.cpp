// Browsing a listing held by a worker whose state the test fills: rows, crumbs, status line,
// selection by clicks, category views, column order and list thumbnails.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "apps/common/tests/env_guard.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/job_following.hpp"
#include "apps/recovery/worker/picture_decoding.hpp"
#include "apps/recovery/worker/previews.hpp"
#include "apps/recovery/worker/results_ordering.hpp"
#include "apps/recovery/worker/tests/worker_harness.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"

namespace apps {
namespace {

constexpr const char* kTarget = "/run/kestrelvane/rescue/nbd0p1";

DirEntry entry(const std::string& name, std::uint64_t size, bool folder = false,
               const std::string& mtime = "1700000000") {
    DirEntry e;
    e.name = name;
    e.path = std::string(kTarget) + "/" + name;
    e.mtime = mtime;
    e.size = size;
    e.is_dir = folder;
    return e;
}

class Browsing : public ::testing::Test {
  protected:
    qvwin::testing::TempHostRoot host;
    testing::EnvGuard env;
    testing::UpdateLog updates;
    std::size_t mark = 0;  // posts before it are forgotten
    Worker worker;

    void SetUp() override {
        env.set("KESTRELVANE_LISTED_DISKS_ONLY", "1");
        worker.post = updates.poster();
        worker.now = [] { return Clock::now(); };
        worker.state.export_cancel = std::make_shared<std::atomic<bool>>(false);
    }
    Listing& open_folder(std::vector<DirEntry> rows) {
        Listing listing;
        listing.mount_target = kTarget;
        listing.crumbs = {{"U 盘", ""}, {"DATA", kTarget}};
        listing.rows = std::move(rows);
        worker.state.listing = std::move(listing);
        return *worker.state.listing;
    }
    template <typename T>
    std::vector<T> posts_of() const {
        return updates.all_of<T>(mark);
    }
    template <typename T>
    T last() const {
        auto all = posts_of<T>();
        EXPECT_FALSE(all.empty());
        return all.empty() ? T{} : all.back();
    }
    void forget_posts() { mark = updates.mark(); }
    bool nothing_posted() const { return updates.mark() == mark; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const DirEntry& r : worker.state.listing->rows) out.push_back(r.name);
        return out;
    }
};

TEST_F(Browsing, ListingShowsRowsCrumbsAndReadOnlyLine) {
    Listing& listing = open_folder({entry("photos", 0, true), entry("a.txt", 2048, false, "junk")});
    listing.crumbs = {{"DATA", kTarget}, {"DATA", kTarget}, {"photos", std::string(kTarget) + "/photos"}};
    post_listing(worker, "已只读打开 DATA。");

    auto header = last<update::ShowSortState>();
    EXPECT_EQ(header.column, -1);
    auto shown = last<update::ShowListing>();
    EXPECT_EQ(shown.message, QString::fromUtf8("已只读打开 DATA。"));
    EXPECT_EQ(shown.crumbs, (QStringList{"DATA", "photos"}));  // the alike first crumb is hidden
    EXPECT_EQ(shown.count_text, QString::fromUtf8(format_translated("{0} 个项目", 2).c_str()));
    EXPECT_EQ(shown.title, QString::fromUtf8(format_translated("{0} 已只读打开", "DATA").c_str()));
    ASSERT_EQ(shown.files.size(), 2u);
    EXPECT_TRUE(shown.files[0].is_folder);
    EXPECT_TRUE(shown.files[0].size_text.isEmpty());
    EXPECT_EQ(shown.files[0].kind, "folder");
    EXPECT_EQ(shown.files[1].size_text, "2.00 KB");
    EXPECT_TRUE(shown.files[1].modified_text.isEmpty());  // no readable time
}

// An entry the guest marks unreadable shows with its own mark and words, never as an empty file
// of the type its name suggests.
TEST_F(Browsing, AnUnreadableEntryIsShownAsSuchNotAsAnEmptyFile) {
    DirEntry broken = entry("IMG_0001.JPG", 0);
    broken.type = "unreadable";
    broken.error = 5;
    open_folder({broken, entry("b.jpg", 0)});
    post_listing(worker, "");
    auto shown = last<update::ShowListing>();
    ASSERT_EQ(shown.files.size(), 2u);
    const bool broken_first = shown.files[0].name == "IMG_0001.JPG";
    const FileRow& unreadable = shown.files[broken_first ? 0 : 1];
    const FileRow& empty = shown.files[broken_first ? 1 : 0];
    EXPECT_EQ(unreadable.kind, "unreadable");
    EXPECT_EQ(unreadable.type_text, QString::fromUtf8(tr("读不出来的项目").data()));
    EXPECT_EQ(unreadable.size_text, QString::fromUtf8("—"));
    EXPECT_NE(empty.kind, "unreadable");
    EXPECT_EQ(empty.size_text, QString::fromStdString(format_size(0)));
}

TEST_F(Browsing, VolumeRowsAreVolumesOrFoundPartitionsAndNeverResorted) {
    Listing listing;
    listing.crumbs = {{"U 盘", ""}};
    listing.volumes = {VolumeRow{"/dev/nbd0p2", 0, "ext4", "B"}, VolumeRow{"/dev/nbd0p1", 0, "ntfs", "A"}};
    listing.rows = {entry("B", 10), entry("A", 20)};
    worker.state.listing = listing;
    sort_listing(worker, kNameColumn);
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(last<update::ShowSortState>().column, 0);
    auto shown = last<update::ShowListing>();
    EXPECT_TRUE(shown.title.isEmpty());
    for (const FileRow& row : shown.files) {
        EXPECT_EQ(row.type_text, QString::fromUtf8(tr("卷").data()));
        EXPECT_EQ(row.kind, "partition");
    }
    worker.state.listing->volumes = {VolumeRow{std::nullopt, 1048576, "ext4", "found"}};
    post_listing(worker, {});
    EXPECT_EQ(last<update::ShowListing>().files[1].type_text, QString::fromUtf8(tr("分区").data()));
}

TEST_F(Browsing, SortTurnsAroundAndKeepsFoldersFirst) {
    open_folder({entry("b.jpg", 5), entry("zeta", 0, true), entry("a.jpg", 9), entry("alpha", 0, true)});
    worker.state.listing->selection = {1, 2};
    worker.state.listing->focus = 2;
    sort_listing(worker, kSizeColumn);
    EXPECT_EQ(names(), (std::vector<std::string>{"zeta", "alpha", "b.jpg", "a.jpg"}));
    // The window has these rows: it is told where each goes, and that none is selected.
    auto sorted = last<update::ShowListing>();
    EXPECT_TRUE(sorted.files.empty());
    EXPECT_EQ(sorted.order, (std::vector<std::uint32_t>{1, 3, 0, 2}));
    EXPECT_TRUE(sorted.selection.empty());
    EXPECT_TRUE(worker.state.listing->selection.empty());
    EXPECT_FALSE(worker.state.listing->focus);
    sort_listing(worker, kSizeColumn);
    EXPECT_EQ(names(), (std::vector<std::string>{"zeta", "alpha", "a.jpg", "b.jpg"}));
    EXPECT_TRUE(last<update::ShowSortState>().descending);
    sort_listing(worker, kSizeColumn);
    EXPECT_FALSE(last<update::ShowSortState>().descending);
    sort_listing(worker, kNameColumn);
    EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "zeta", "a.jpg", "b.jpg"}));
    EXPECT_EQ(worker.state.sort_order, SortOrder::Ascending);
    // A new folder comes in the default order and gets the chosen one.
    worker.state.listing->rows = {entry("c", 1), entry("b", 2)};
    post_listing(worker, {});
    EXPECT_EQ(names(), (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(last<update::ShowListing>().order);
    EXPECT_EQ(last<update::ShowListing>().files.size(), 2u);
}

// A large folder's first rows are drawn while the rest are made: they go first, and every row
// follows behind them.
TEST_F(Browsing, ALargeFolderPostsItsFirstRowsAhead) {
    std::vector<DirEntry> rows;
    for (int i = 0; i < 450; ++i) rows.push_back(entry("p" + std::to_string(1000 + i) + ".jpg", 10));
    open_folder(rows);
    post_listing(worker, {});
    auto first = last<update::ShowListing>();
    ASSERT_EQ(first.files.size(), 400u);
    EXPECT_EQ(first.count_text, QString::fromUtf8(format_translated("{0} 个项目", 450).c_str()));
    auto all = last<update::RefreshListing>();
    ASSERT_EQ(all.files.size(), 450u);
    EXPECT_FALSE(all.changes);
    EXPECT_EQ(all.files[449].name, "p1449.jpg");
    EXPECT_EQ(updates.names_since(mark).back(), "refresh_listing");

    // With a chosen order the first rows are the first of that order.
    worker.state.sort_column = kNameColumn;
    worker.state.sort_order = SortOrder::Descending;
    forget_posts();
    post_listing(worker, {});
    first = last<update::ShowListing>();
    ASSERT_EQ(first.files.size(), 400u);
    EXPECT_EQ(first.files[0].name, "p1449.jpg");
    EXPECT_EQ(first.files[399].name, "p1050.jpg");
    all = last<update::RefreshListing>();
    ASSERT_EQ(all.files.size(), 450u);
    EXPECT_EQ(all.files[399].name, "p1050.jpg");
    EXPECT_EQ(all.files[449].name, "p1000.jpg");
}

// A folder's rows as the guest listed them are shown in the folder's order: a large folder's
// first rows are those the whole order puts first, and a chosen order keeps the folder's order
// among equal rows.
TEST_F(Browsing, RowsAsListedAreShownInTheFolderOrder) {
    std::vector<DirEntry> listed;
    for (int i = 0; i < 450; ++i) {
        const std::string number = std::to_string(1000 + (i * 7919) % 450);
        const bool folder = i % 90 == 0;
        listed.push_back(entry((i % 3 ? "P" : "p") + number + (folder ? "" : ".jpg"),
                               static_cast<std::uint64_t>(i % 4), folder));
    }
    listed.push_back(entry("p1001.jpg", 2));  // a name another row has, listed after it
    std::vector<DirEntry> ordered = listed;
    sort_dir_entries(ordered);
    std::vector<QString> order;
    for (const DirEntry& row : ordered) order.push_back(QString::fromStdString(row.name));
    auto names_of = [](const std::vector<FileRow>& rows) {
        std::vector<QString> out;
        for (const FileRow& row : rows) out.push_back(row.name);
        return out;
    };

    open_folder(listed);
    post_listing(worker, {}, false, RowsGiven::AsListed);
    EXPECT_EQ(names_of(last<update::ShowListing>().files),
              std::vector<QString>(order.begin(), order.begin() + 400));
    EXPECT_EQ(names_of(last<update::RefreshListing>().files), order);
    EXPECT_EQ(worker.state.listing->rows, ordered);

    // A chosen order: as if the rows had come in the folder's order.
    worker.state.sort_column = kSizeColumn;
    worker.state.sort_order = SortOrder::Descending;
    open_folder(ordered);
    forget_posts();
    post_listing(worker, {});
    const std::vector<QString> chosen_first = names_of(last<update::ShowListing>().files);
    const std::vector<QString> chosen_all = names_of(last<update::RefreshListing>().files);
    ASSERT_EQ(chosen_first.size(), 400u);
    open_folder(listed);
    forget_posts();
    post_listing(worker, {}, false, RowsGiven::AsListed);
    EXPECT_EQ(names_of(last<update::ShowListing>().files), chosen_first);
    EXPECT_EQ(names_of(last<update::RefreshListing>().files), chosen_all);

    // A small folder comes whole, in the folder's order.
    worker.state.sort_order = SortOrder::Unset;
    open_folder({entry("b", 1), entry("a", 1, true), entry("A", 1)});
    forget_posts();
    post_listing(worker, {}, false, RowsGiven::AsListed);
    EXPECT_EQ(names_of(last<update::ShowListing>().files), (std::vector<QString>{"a", "A", "b"}));
}

// A folder opened again from the rows kept when it was left shows them as the order chosen puts
// the folder's rows, whatever order they were left in: equal rows stand as in the folder's order.
TEST_F(Browsing, AFolderOpenedAgainIsInTheOrderChosenAsIfListedAgain) {
    // Sizes and times with many equal values, which the folder's order and a time order place
    // differently.
    std::vector<DirEntry> listed;
    for (int i = 0; i < 450; ++i)
        listed.push_back(entry("IMG_" + std::to_string(1000 + (i * 7919) % 450) + (i % 45 == 0 ? "" : ".jpg"),
                               static_cast<std::uint64_t>(i % 5), i % 45 == 0,
                               std::to_string(1700000000 + (i * 31) % 7)));
    const std::string folder = std::string(kTarget) + "/DCIM";
    const std::string other = std::string(kTarget) + "/other";
    const std::vector<Crumb> crumbs = {{"U 盘", ""}, {"DATA", kTarget}, {"DCIM", folder}};
    const auto names_of = [](const std::vector<FileRow>& rows) {
        std::vector<QString> out;
        for (const FileRow& row : rows) out.push_back(row.name);
        return out;
    };
    struct Sort {
        std::size_t column;
        SortOrder order;
    };
    // The rows a fresh listing of the folder shows in an order.
    const auto fresh = [&](Sort sort) {
        worker.state.sort_column = sort.column;
        worker.state.sort_order = sort.order;
        open_folder(listed).crumbs = crumbs;
        forget_posts();
        post_listing(worker, {}, false, RowsGiven::AsListed);
        return std::pair{names_of(last<update::ShowListing>().files), names_of(last<update::RefreshListing>().files)};
    };
    struct Case {
        const char* what;
        std::vector<Sort> in_the_folder;  // the orders chosen while it was shown, the first as it opened
        Sort again;
    };
    const Sort by_name{0, SortOrder::Unset}, size_up{kSizeColumn, SortOrder::Ascending},
        size_down{kSizeColumn, SortOrder::Descending}, time_up{kModifiedColumn, SortOrder::Ascending};
    for (const Case& c : {Case{"left by size, opened by size", {size_up}, size_up},
                          Case{"left by size, opened by size turned round", {size_up}, size_down},
                          Case{"turned round in the folder", {size_up, size_down}, size_down},
                          Case{"left by size after time", {time_up, size_up}, size_up},
                          Case{"left in the folder's order", {by_name}, by_name},
                          Case{"left by time, opened in the folder's order", {time_up}, by_name}}) {
        SCOPED_TRACE(c.what);
        const auto [first, all] = fresh(c.again);
        ASSERT_EQ(first.size(), 400u);
        // Shown in the first order, put in the others in the folder, then left for another one.
        fresh(c.in_the_folder.front());
        for (std::size_t i = 1; i < c.in_the_folder.size(); ++i) {
            worker.state.sort_column = c.in_the_folder[i].column;
            worker.state.sort_order = c.in_the_folder[i].order;
            post_listing(worker, {}, true);
        }
        worker.state.preview_mounts.forget();
        worker.state.preview_mounts.add(kTarget);
        worker.state.preview_mounts.keep_listing(other, {entry("x.jpg", 1)}, worker.state.spare_rows);
        ASSERT_FALSE(show_guest_folder(worker, other, {crumbs[0], crumbs[1], {"other", other}}, 0));
        ASSERT_EQ(worker.state.preview_mounts.listings().size(), 1u) << "the folder left was not kept";

        worker.state.sort_column = c.again.column;
        worker.state.sort_order = c.again.order;
        forget_posts();
        ASSERT_FALSE(show_guest_folder(worker, folder, crumbs, 0));
        EXPECT_EQ(names_of(posts_of<update::ShowListing>().front().files), first);
        EXPECT_EQ(names_of(last<update::RefreshListing>().files), all);
    }
}

// The rest of a large folder is made once the window said its first rows were drawn, and not
// later than the bound where it says nothing (a window not shown).
TEST_F(Browsing, ALargeFoldersRestWaitsForItsFirstRowsToBeDrawn) {
    std::vector<DirEntry> listed;
    for (int i = 0; i < 450; ++i) listed.push_back(entry("IMG_" + std::to_string(1000 + i) + ".jpg", i));
    for (const bool window_answers : {true, false}) {
        SCOPED_TRACE(window_answers);
        std::vector<std::string> seen;  // the posts, and the window's word, in their order
        std::thread window;
        worker.post = [&](UiUpdateKind update) {
            if (auto* shown = std::get_if<update::ShowListing>(&update); shown && shown->drawn) {
                seen.push_back("first rows");
                if (window_answers)
                    window = std::thread([&seen, drawn = shown->drawn] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        seen.push_back("drawn");
                        drawn->drawn();
                    });
            }
            if (std::holds_alternative<update::RefreshListing>(update)) seen.push_back("the rest");
        };
        open_folder(listed);
        post_listing(worker, {}, false, RowsGiven::AsListed);
        if (window.joinable()) window.join();
        EXPECT_EQ(seen, window_answers ? (std::vector<std::string>{"first rows", "drawn", "the rest"})
                                       : (std::vector<std::string>{"first rows", "the rest"}));
    }
}

TEST_F(Browsing, RowTextsTravelWithTheirRowsAndAreMadeOnce) {
    open_folder({entry("b.jpg", 5), entry("a.jpg", 9000), entry("c.jpg", 70)});
    post_listing(worker, {});
    ASSERT_EQ(worker.state.listing->row_texts.size(), 3u);
    // A mark in place of a made text: a post that formatted again would lose it.
    worker.state.listing->row_texts[1].size_text = "marked";
    sort_listing(worker, kSizeColumn);
    EXPECT_EQ(names(), (std::vector<std::string>{"b.jpg", "c.jpg", "a.jpg"}));
    post_status_bar(worker);
    auto shown = last<update::RefreshListing>();
    ASSERT_EQ(shown.files.size(), 3u);
    EXPECT_EQ(shown.files[0].size_text, QString::fromStdString(format_size(5)));
    EXPECT_EQ(shown.files[1].size_text, QString::fromStdString(format_size(70)));
    EXPECT_EQ(shown.files[2].name, "a.jpg");
    EXPECT_EQ(shown.files[2].size_text, "marked") << "the texts moved with their row, unformatted";

    // A row that changed makes its texts again.
    worker.state.listing->rows[2].size = 9001;
    post_listing(worker, {});
    EXPECT_EQ(last<update::ShowListing>().files[2].size_text, QString::fromStdString(format_size(9001)));
}

TEST_F(Browsing, ALargeFoldersTextsAreMadeForEachPostNotKept) {
    std::vector<DirEntry> rows;
    for (std::size_t i = 0; i <= kRowTextsKeptUpTo; ++i)
        rows.push_back(entry("f" + std::to_string(100000 + i) + ".jpg", i));
    open_folder(std::move(rows));
    post_listing(worker, {});
    EXPECT_TRUE(worker.state.listing->row_texts.empty());
    const auto shown = last<update::RefreshListing>();
    ASSERT_EQ(shown.files.size(), kRowTextsKeptUpTo + 1);
    EXPECT_EQ(shown.files.back().name, QString::fromStdString("f" + std::to_string(100000 + kRowTextsKeptUpTo) + ".jpg"));
    EXPECT_EQ(shown.files.back().size_text, QString::fromStdString(format_size(kRowTextsKeptUpTo)));
}

TEST_F(Browsing, ClicksSelectAndFocusByTheirKeys) {
    // Rows: a folder and files of 100, 200 and 300 bytes.
    open_folder({entry("docs", 0, true), entry("a.zip", 100), entry("b.zip", 200), entry("c.zip", 300)});
    Listing& listing = *worker.state.listing;
    auto status = [&] { return last<update::RefreshListing>().status_text.toStdString(); };

    // The window is told the selection, never the rows again.
    auto selected_runs = [&] {
        auto shown = last<update::RefreshListing>();
        EXPECT_TRUE(shown.files.empty());
        EXPECT_TRUE(shown.changes && shown.changes->thumbnails.empty());
        return shown.changes ? shown.changes->selection : std::vector<RowRun>{};
    };

    EXPECT_EQ(click_entry(worker, 1, false, false), std::nullopt);
    EXPECT_EQ(listing.selection, (RowSelection{1}));
    EXPECT_EQ(selected_runs(), (std::vector<RowRun>{{1, 1}}));
    EXPECT_EQ(listing.focus, 1u);
    EXPECT_EQ(last<update::ShowPreviewInfo>().name, "a.zip");

    forget_posts();
    click_entry(worker, 1, false, false);  // the only selected and focused row again
    EXPECT_TRUE(nothing_posted());

    click_entry(worker, 3, false, true);  // shift: range from the focus, focus stays
    EXPECT_EQ(listing.selection, (RowSelection{1, 2, 3}));
    EXPECT_EQ(selected_runs(), (std::vector<RowRun>{{1, 3}}));
    EXPECT_EQ(listing.focus, 1u);
    EXPECT_EQ(last<update::ShowPreviewInfo>().name, "c.zip");

    click_entry(worker, 0, true, false);  // ctrl adds the folder; only files count in the size
    EXPECT_EQ(last<update::RefreshListing>().selected_count, 4);
    EXPECT_EQ(selected_runs(), (std::vector<RowRun>{{0, 3}}));
    EXPECT_EQ(status(), format_translated("{0} 个项目    选中 {1} 个项目  {2}", 4, 4, format_translated("{0} 字节", 600)));
    EXPECT_EQ(listing.focus, 0u);

    listing.selection = {2};
    listing.focus = 2;
    forget_posts();
    click_entry(worker, 2, true, false);  // ctrl on the only selected, focused row empties it
    EXPECT_TRUE(listing.selection.empty());
    EXPECT_FALSE(listing.focus);
    EXPECT_TRUE(selected_runs().empty());
    EXPECT_EQ(status(), format_translated("{0} 个项目", 4));
    EXPECT_TRUE(posts_of<update::ShowPreviewInfo>().empty());

    click_entry(worker, 2, false, true);  // shift without a focus: that row alone, no focus
    EXPECT_EQ(listing.selection, (RowSelection{2}));
    EXPECT_FALSE(listing.focus);
    EXPECT_EQ(last<update::ShowPreviewInfo>().name, "b.zip");

    forget_posts();
    click_entry(worker, 9, false, false);  // past the rows
    EXPECT_TRUE(nothing_posted());
}

// The window is told the selection as runs of rows, and the status line its count and the
// files' bytes; rows a selection names past the listing's end (it shrank) are in neither.
TEST_F(Browsing, SelectionGoesOutAsRunsWithItsFilesBytes) {
    struct Case {
        const char* what;
        RowSelection selection;
        std::vector<RowRun> runs;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"one stretch", {1, 2, 3}, {{1, 3}}, 600},
        {"a stretch with the folder", {0, 1, 2, 3}, {{0, 3}}, 600},
        {"a stretch past the end", {2, 3, 4, 5}, {{2, 3}}, 500},
        {"gaps", {0, 1, 3}, {{0, 1}, {3, 3}}, 400},
        {"gaps past the end", {1, 3, 6}, {{1, 1}, {3, 3}}, 400},
        {"only past the end", {4, 5}, {}, 0},
    };
    // Rows: a folder and files of 100, 200 and 300 bytes.
    open_folder({entry("docs", 0, true), entry("a.zip", 100), entry("b.zip", 200), entry("c.zip", 300)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        worker.state.listing->selection = c.selection;
        post_row_changes(worker);
        const auto shown = last<update::RefreshListing>();
        ASSERT_TRUE(shown.changes);
        EXPECT_EQ(shown.changes->selection, c.runs);
        EXPECT_EQ(shown.selected_count, static_cast<int>(c.selection.size()));
        EXPECT_EQ(shown.status_text.toStdString(),
                  format_translated("{0} 个项目    选中 {1} 个项目  {2}", 4, c.selection.size(),
                                    format_translated("{0} 字节", c.bytes)));
    }
}

// A screen reader asks for a row's state: asked twice, the row stays as asked, the others kept.
TEST_F(Browsing, SelectEntryPutsARowInOrOutWithoutToggling) {
    open_folder({entry("docs", 0, true), entry("a.zip", 100), entry("b.zip", 200)});
    Listing& listing = *worker.state.listing;
    click_entry(worker, 1, false, false);
    for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(select_entry(worker, 2, true), std::nullopt);
        EXPECT_EQ(listing.selection, (RowSelection{1, 2}));
    }
    EXPECT_EQ(last<update::RefreshListing>().changes->selection, (std::vector<RowRun>{{1, 2}}));
    EXPECT_EQ(listing.focus, 2u);
    for (int twice = 0; twice < 2; ++twice) {
        select_entry(worker, 1, false);
        EXPECT_EQ(listing.selection, (RowSelection{2}));
    }
    forget_posts();
    select_entry(worker, 9, true);  // past the rows
    select_entry(worker, 0, false);  // not selected already
    EXPECT_TRUE(nothing_posted());
}

TEST_F(Browsing, CategoryViewsReplaceRowsAndTheLastCrumb) {
    Listing& listing = open_folder({entry("x", 1)});
    listing.crumbs.push_back({"sub", std::string(kTarget) + "/sub"});
    listing.category_rows = {{}, {entry("p1.jpg", 1), entry("p2.jpg", 2)}, {entry("v.mp4", 3)}};
    listing.selection = {0};
    EXPECT_EQ(show_category(worker, 1), std::nullopt);
    EXPECT_EQ(names(), (std::vector<std::string>{"p1.jpg", "p2.jpg"}));
    ASSERT_EQ(listing.crumbs.size(), 3u);
    EXPECT_EQ(listing.crumbs[2].label, tr("照片"));
    EXPECT_TRUE(listing.crumbs[2].path.empty());
    EXPECT_TRUE(listing.selection.empty());
    auto shown = last<update::ShowListing>();
    EXPECT_EQ(shown.category, 1);
    EXPECT_TRUE(shown.files[0].modified_text.isEmpty());

    show_category(worker, 4);  // past the lists: an empty view
    EXPECT_TRUE(listing.rows.empty());
    EXPECT_EQ(listing.crumbs.size(), 3u);
    EXPECT_EQ(listing.crumbs[2].label, tr("文档"));
}

TEST_F(Browsing, GridQueuesTheFirstUncachedPictures) {
    std::vector<DirEntry> rows = {entry("dir.jpg", 0, true), entry("empty.jpg", 0),
                                  entry("huge.png", 12582913), entry("notes.txt", 10)};
    for (int i = 0; i < 130; ++i) rows.push_back(entry("p" + std::to_string(i) + ".jpg", 10));
    open_folder(rows);
    QImage picture(1, 1, QImage::Format_RGBA8888);
    picture.fill(Qt::red);
    worker.state.thumbnail_cache[thumbnail_key(worker.state, std::string(kTarget) + "/p0.jpg")] =
        CompactPicture::encode(picture);
    refill_thumbnail_queue(worker);
    EXPECT_TRUE(worker.state.thumbnail_queue.empty());  // list view

    worker.state.grid_view = true;
    refill_thumbnail_queue(worker);
    ASSERT_EQ(worker.state.thumbnail_queue.size(), kThumbnailQueueRows);
    EXPECT_EQ(worker.state.thumbnail_queue.front().name, "p1.jpg");
    EXPECT_EQ(worker.state.thumbnail_queue.back().name, "p120.jpg");

    post_status_bar(worker);
    auto rows_shown = last<update::RefreshListing>();
    EXPECT_TRUE(rows_shown.files[4].has_thumbnail);  // p0.jpg from the cache
    EXPECT_FALSE(rows_shown.files[5].has_thumbnail);
}

// A picture reaches the window shared with the cache and only on its row; the rows keep their
// pictures in either view, so a switch sends none, and rows sent in the table have theirs; a
// full cache takes them away.
TEST_F(Browsing, ThumbnailsAreSharedAndPostedForTheirRowsOnly) {
    open_folder({entry("a.jpg", 10), entry("b.jpg", 10), entry("c.jpg", 10)});
    worker.state.grid_view = true;
    const CompactPicture picture =
        cached_thumbnail(RgbaImage{240, 180, std::vector<std::uint8_t>(240 * 180 * 4, 255)});
    keep_thumbnails(worker, {{1, picture}});
    const CompactPicture& cached = worker.state.thumbnail_cache.at(
        thumbnail_key(worker.state, std::string(kTarget) + "/b.jpg"));
    using Pictures = std::vector<std::pair<int, const char*>>;
    auto posted = [&] {
        auto shown = last<update::RefreshListing>();
        EXPECT_TRUE(shown.files.empty());
        Pictures pictures;
        if (shown.changes)
            for (const auto& [row, image] : shown.changes->thumbnails)
                pictures.emplace_back(row, image.is_null() ? nullptr : image.bytes().constData());
        return pictures;
    };
    EXPECT_EQ(cached.bytes().constData(), picture.bytes().constData());
    EXPECT_EQ(posted(), (Pictures{{1, cached.bytes().constData()}})) << "one picture, not a copy";

    (void)dispatch_command(worker, command::Grid{false});
    EXPECT_EQ(posted(), Pictures{});
    post_status_bar(worker);
    const auto table_rows = last<update::RefreshListing>().files;
    ASSERT_EQ(table_rows.size(), 3U);
    EXPECT_EQ(table_rows[1].thumbnail.bytes().constData(), cached.bytes().constData());
    EXPECT_FALSE(table_rows[0].has_thumbnail);
    (void)dispatch_command(worker, command::Grid{true});
    EXPECT_EQ(posted(), Pictures{});

    for (int i = 0; i < 2000; ++i) worker.state.thumbnail_cache["/v/" + std::to_string(i)] = picture;
    keep_thumbnails(worker, {{2, picture}});
    EXPECT_TRUE(worker.state.thumbnail_cache.empty());
    EXPECT_EQ(posted(), (Pictures{{1, nullptr}, {2, nullptr}}));
}

// Up to 2000 list thumbnails stay in memory: each is kept encoded, and gives its picture back.
TEST(ListThumbnails, AreKeptEncoded) {
    const CompactPicture opaque = cached_thumbnail(RgbaImage{2, 1, {1, 2, 3, 255, 4, 5, 6, 255}});
    EXPECT_EQ(opaque.decoded().size(), QSize(2, 1));
    const CompactPicture clear = cached_thumbnail(RgbaImage{1, 1, {1, 2, 3, 128}});
    EXPECT_EQ(clear.decoded().pixelColor(0, 0).alpha(), 128);
    EXPECT_TRUE(cached_thumbnail(RgbaImage{}).is_null());
}

TEST_F(Browsing, RecoverAsksNothingWithoutRowsAndRefusesTheVolumeList) {
    int questions = 0;
    worker.pickers.choose_folder = [&](const std::string&) {
        ++questions;
        return std::optional<std::string>();
    };
    EXPECT_EQ(recover_to_folder(worker, true), std::nullopt);  // no listing
    open_folder({});
    EXPECT_EQ(recover_to_folder(worker, true), std::nullopt);  // an empty folder
    worker.state.listing->rows = {entry("a.txt", 1)};
    EXPECT_EQ(recover_to_folder(worker, false), std::nullopt);  // nothing selected
    EXPECT_EQ(questions, 0);

    worker.state.listing->mount_target.clear();
    worker.state.listing->volumes = {VolumeRow{"/dev/nbd0p1", 0, "ext4", "A"}};
    worker.state.listing->selection = {0};
    EXPECT_EQ(recover_to_folder(worker, true), tr("先双击打开一个分区或卷，再恢复里面的文件。"));
    EXPECT_EQ(recover_to_folder(worker, false), tr("先双击打开一个分区或卷，再恢复里面的文件。"));
    EXPECT_EQ(questions, 0);
    EXPECT_FALSE(worker.state.last_destination);
}

TEST_F(Browsing, ResultHeaderShowsWhereResultsLieWithinTheResultsFolder) {
    worker.state.results_choice = "/srv/results";
    post_result_header(worker, "title", "source", "3", "/srv/results/Kestrelvane Recovery/a.img");
    EXPECT_EQ(last<update::ShowResultHeader>().folder, "Kestrelvane Recovery/a.img");
    post_result_header(worker, "title", "source", "3", "/srv/resultsX/a.img");
    EXPECT_EQ(last<update::ShowResultHeader>().folder, "/srv/resultsX/a.img");
    post_result_header(worker, "", "", "", "");
    auto cleared = last<update::ShowResultHeader>();
    EXPECT_TRUE(cleared.title.isEmpty() && cleared.folder.isEmpty());
}

}  // namespace
}  // namespace apps
