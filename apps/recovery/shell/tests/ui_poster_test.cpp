// Updates from other threads reach the window in order, and none after the poster shut down;
// each update kind sets its own slots.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "apps/recovery/shell/ui_poster.hpp"
#include "apps/recovery/shell/ui_updates.hpp"
#include "apps/recovery/ui/backend/feedback.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"
#include "test_app.hpp"

namespace apps {
namespace {

QCoreApplication& app() {
    return testing::test_app();
}

TEST(UiPoster, UpdatesFromThreadsApplyInOrderAndSetOnlyTheirSlots) {
    app();
    MainWindow window;
    UiPoster poster(window);
    std::vector<int> seen;
    std::thread worker([handle = poster.handle(), &seen] {
        for (int i = 0; i < 100; ++i)
            handle.post([i, &seen](MainWindow& w) {
                seen.push_back(i);
                w.set_scan_progress(i / 100.0);
            });
        handle.post([](MainWindow& w) { w.set_scan_title(QStringLiteral("扫描中")); });
    });
    worker.join();
    EXPECT_TRUE(seen.empty());  // nothing runs off the UI thread
    QCoreApplication::processEvents();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_DOUBLE_EQ(window.scan_progress(), 0.99);
    EXPECT_EQ(window.scan_title(), QStringLiteral("扫描中"));
    EXPECT_EQ(window.page(), 0);
    EXPECT_EQ(window.selected_disk(), -1);
    EXPECT_TRUE(window.scan_status().isEmpty());
}

TEST(UiPoster, UpdatesAfterShutDownAreDropped) {
    app();
    UiPoster::Handle late = [] {
        auto window = std::make_unique<MainWindow>();
        UiPoster poster(*window);
        UiPoster::Handle handle = poster.handle();
        handle.post([](MainWindow& w) { w.set_page(2); });  // queued, never applied
        poster.shut_down();
        handle.post([](MainWindow& w) { w.set_page(1); });
        window.reset();
        return handle;
    }();
    // The poster and the window are gone: a thread posting now does nothing.
    std::thread([late] { late.post([](MainWindow& w) { w.set_page(1); }); }).join();
    QCoreApplication::processEvents();
    SUCCEED();
}

}  // namespace
}  // namespace apps

namespace apps {
namespace {

// The kinds a scan goes through, posted from a worker thread, applied in order; optional
// values left out keep their slots, and slots of other kinds stay as they were.
TEST(UiUpdates, ScanUpdatesFromAThreadSetExactlyTheirSlots) {
    app();
    MainWindow window;
    Feedback feedback;
    window.set_results_folder(QStringLiteral("D:\\"));
    UiPoster poster(window);
    std::thread worker([handle = poster.handle(), &feedback] {
        auto post = [&](UiUpdateKind kind) {
            handle.post([kind = std::move(kind), &feedback](MainWindow& w) {
                apply_update(w, feedback, kind);
            });
        };
        post(update::BeginBusy{});
        post(update::StartScanPage{QStringLiteral("正在深度扫描 K:…"), QStringLiteral("只读")});
        post(update::UpdateScanProgress{QStringLiteral("1 分钟"), QStringLiteral("读取中"),
                                        std::nullopt, QStringList{QStringLiteral("NTFS 64 GB")},
                                        false, 0.25});
        post(update::UpdateScanProgress{QStringLiteral("2 分钟"), std::nullopt, std::nullopt,
                                        std::nullopt, false, std::nullopt});
        // Stopped, not finished: a finished scan would fill its bar.
        post(update::ShowScanFinishing{false});
    });
    worker.join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.busy());
    EXPECT_EQ(window.page(), 1);
    EXPECT_EQ(window.scan_title(), QStringLiteral("正在深度扫描 K:…"));
    EXPECT_EQ(window.scan_progress_text(), QStringLiteral("2 分钟"));
    EXPECT_DOUBLE_EQ(window.scan_progress(), 0.25);  // absent fraction: unchanged
    EXPECT_EQ(window.found_partitions(), QStringList{QStringLiteral("NTFS 64 GB")});
    EXPECT_EQ(window.scan_status(), QStringLiteral("扫描已停止，正在打开已找到的文件…"));
    EXPECT_TRUE(window.scan_finishing());
    EXPECT_EQ(window.results_folder(), QStringLiteral("D:\\"));
    EXPECT_EQ(window.selected_disk(), -1);
    EXPECT_FALSE(window.copying());
}

TEST(UiUpdates, NoticeAndListingKinds) {
    app();
    MainWindow window;
    Feedback feedback;
    apply_update(window, feedback, update::ShowResultsError{QStringLiteral("打不开")});
    EXPECT_EQ(window.error_action(), QStringLiteral("重新打开结果"));
    apply_update(window, feedback, update::ClearError{});
    EXPECT_TRUE(window.error_text().isEmpty());
    EXPECT_TRUE(window.error_action().isEmpty());

    window.set_browse_message(QStringLiteral("上次的摘要"));
    window.set_preview_name(QStringLiteral("a.jpg"));
    update::ShowListing listing;
    listing.files.resize(3);
    listing.crumbs = {QStringLiteral("照片")};
    listing.count_text = QStringLiteral("3 个项目");
    apply_update(window, feedback, listing);
    EXPECT_EQ(window.page(), 2);
    EXPECT_EQ(window.files()->rowCount(), 3);
    EXPECT_EQ(window.browse_message(), QStringLiteral("上次的摘要"));  // empty message: kept
    EXPECT_TRUE(window.preview_name().isEmpty());

    apply_update(window, feedback, update::ShowFeedbackResult{true, QStringLiteral("A-17"), nullptr});
    EXPECT_EQ(feedback.send_result(), QStringLiteral("已收到你的反馈（单号：A-17），感谢支持！"));
}

// A health dialog closed during its test stays closed when the result arrives; a new test and a
// result the dialog waited for both show it.
TEST(UiUpdates, HealthResultAfterTheDialogWasClosedDoesNotReopenIt) {
    app();
    MainWindow window;
    Feedback feedback;
    auto health = [](bool testing) {
        return update::ShowHealth{QStringLiteral("WD Blue"), QStringLiteral("检测中"), QString(),
                                  QString(), testing};
    };
    apply_update(window, feedback, health(true));
    EXPECT_TRUE(window.disk_tools_open());
    apply_update(window, feedback, health(false));
    EXPECT_TRUE(window.disk_tools_open());

    apply_update(window, feedback, health(true));
    window.set_disk_tools_open(false);  // "关闭" during the test
    apply_update(window, feedback, health(false));
    EXPECT_FALSE(window.disk_tools_open());
    EXPECT_FALSE(window.health_testing());
    apply_update(window, feedback, health(true));
    EXPECT_TRUE(window.disk_tools_open());
}

// A listing of another folder tells the views to start at the top; a refresh does not.
TEST(UiUpdates, OnlyANewListingStartsAtTheTop) {
    app();
    MainWindow window;
    Feedback feedback;
    int started = 0;
    QObject::connect(window.files(), &FileRowsModel::listingStarted, [&started] { ++started; });
    update::ShowListing listing;
    listing.files.resize(3);
    apply_update(window, feedback, listing);
    EXPECT_EQ(started, 1);
    update::RefreshListing refresh;
    refresh.files.resize(3);
    refresh.files[1].selected = true;
    apply_update(window, feedback, refresh);
    EXPECT_EQ(started, 1);
}

// Going up one level or more names the folder left to the views, at its row among the parent's
// rows: at once, or once a large parent's rest brought it; any other listing or a new order
// names none.
TEST(UiUpdates, GoingUpNamesTheFolderLeftOnceItsRowCame) {
    app();
    const auto folder_rows = [](int count, int folder_at, const QString& name, bool folder = true) {
        std::vector<FileRow> rows(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            rows[static_cast<std::size_t>(i)].name = QString("entry %1").arg(i);
            rows[static_cast<std::size_t>(i)].is_folder = true;
        }
        if (folder_at >= 0) {
            rows[static_cast<std::size_t>(folder_at)].name = name;
            rows[static_cast<std::size_t>(folder_at)].is_folder = folder;
        }
        return rows;
    };
    struct Case {
        QStringList from, to;
        int rows, folder_at, first_rows;  // first_rows: what the listing brings ahead of the rest
        bool is_folder;
        int expected;  // the row named, -1 none
    };
    std::vector<Case> cases = {
        {{"Disk", "Vol", "DCIM"}, {"Disk", "Vol"}, 3, 1, 3, true, 1},
        {{"Disk", "Vol", "a", "b", "c"}, {"Disk", "Vol", "a"}, 5, 4, 5, true, 4},     // a crumb two up: "b"
        {{"Disk", "Vol", "Big", "F440"}, {"Disk", "Vol", "Big"}, 450, 440, 400, true, 440},  // with the rest
        {{"Disk", "Vol", "DCIM"}, {"Disk", "Vol"}, 3, 2, 3, false, -1},               // a file of that name
        {{"Disk", "Vol"}, {"Disk", "Vol", "DCIM"}, 3, 0, 3, true, -1},                // down: none
        {{"Disk", "Vol", "DCIM"}, {"Disk", "Vol", "DCIM"}, 3, 1, 3, true, -1},        // the same folder again
        {{"Disk", "Vol", "DCIM"}, {"Disk", "Other"}, 3, 1, 3, true, -1},              // elsewhere
        {{"Disk", "Vol", "DCIM"}, {"Disk", "Vol"}, 3, -1, 3, true, -1},               // gone meanwhile
    };
    std::mt19937 random(17);
    for (int i = 0; i < 12; ++i) {
        Case c;
        const int depth = 2 + static_cast<int>(random() % 5);
        for (int level = 0; level < depth; ++level) c.from << QString("level %1").arg(level);
        const int kept = 1 + static_cast<int>(random() % static_cast<unsigned>(depth - 1));
        c.to = c.from.mid(0, kept);
        c.rows = 1 + static_cast<int>(random() % 1000);
        c.folder_at = static_cast<int>(random() % static_cast<unsigned>(c.rows));
        c.first_rows = std::min(c.rows, 400);
        c.is_folder = true;
        c.expected = c.folder_at;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from.join("/").toStdString() << " -> " << c.to.join("/").toStdString()
                                          << ", row " << c.folder_at << " of " << c.rows);
        MainWindow window;
        Feedback feedback;
        window.set_crumbs(c.from);
        std::vector<int> named;
        QObject::connect(window.files(), &FileRowsModel::leftFolderListed, [&named](int row) { named.push_back(row); });
        const std::vector<FileRow> all = folder_rows(c.rows, c.folder_at, c.from.value(c.to.size()), c.is_folder);
        update::ShowListing listing;
        listing.crumbs = c.to;
        listing.files.assign(all.begin(), all.begin() + c.first_rows);
        apply_update(window, feedback, std::move(listing));
        EXPECT_EQ(named, c.expected >= 0 && c.expected < c.first_rows ? std::vector<int>{c.expected} : std::vector<int>{});
        update::RefreshListing rest;
        rest.files = all;
        apply_update(window, feedback, std::move(rest));
        apply_update(window, feedback, update::RefreshListing{all, {}, 0, std::nullopt});
        EXPECT_EQ(named, c.expected >= 0 ? std::vector<int>{c.expected} : std::vector<int>{});
    }
    // A new order before a large parent's rest came: the row is no longer the one named.
    MainWindow window;
    Feedback feedback;
    window.set_crumbs({"Disk", "Vol", "Big", "F440"});
    int named = 0;
    QObject::connect(window.files(), &FileRowsModel::leftFolderListed, [&named](int) { ++named; });
    const std::vector<FileRow> all = folder_rows(450, 440, "F440");
    update::ShowListing listing;
    listing.crumbs = {"Disk", "Vol", "Big"};
    listing.files.assign(all.begin(), all.begin() + 400);
    apply_update(window, feedback, std::move(listing));
    update::ShowListing sorted;
    sorted.crumbs = {"Disk", "Vol", "Big"};
    sorted.order = std::vector<std::uint32_t>(400);
    std::iota(sorted.order->rbegin(), sorted.order->rend(), 0U);
    apply_update(window, feedback, std::move(sorted));
    apply_update(window, feedback, update::RefreshListing{all, {}, 0, std::nullopt});
    EXPECT_EQ(named, 0);
}

// A large folder's rest joins its first rows: the rows that changed among those shown are
// announced, the rest inserted behind them, and rows past the model's room are taken as posted,
// not copied into fresh memory; a refresh within the room keeps the model's own.
TEST(UiUpdates, ARefreshWithMoreRowsInsertsTheRestBehind) {
    app();
    struct Case {
        std::size_t shown, room, posted;
        bool taken;
    };
    for (const Case c : {Case{3, 3, 8, true}, Case{3, 16, 8, false}, Case{0, 0, 5, true}, Case{4, 4, 4, false}}) {
        SCOPED_TRACE(::testing::Message() << c.shown << " rows, room " << c.room << ", " << c.posted << " posted");
        MainWindow window;
        Feedback feedback;
        update::ShowListing listing;
        listing.files.reserve(c.room);
        auto row = [](std::size_t i) {
            FileRow made;
            made.name = QString::number(i);
            return made;
        };
        for (std::size_t i = 0; i < c.shown; ++i) listing.files.push_back(row(i));
        apply_update(window, feedback, std::move(listing));
        std::vector<std::pair<int, int>> changed, inserted;
        QObject::connect(window.files(), &QAbstractItemModel::dataChanged,
                         [&](const QModelIndex& first, const QModelIndex& last) {
                             changed.emplace_back(first.row(), last.row());
                         });
        QObject::connect(window.files(), &QAbstractItemModel::rowsInserted,
                         [&](const QModelIndex&, int first, int last) { inserted.emplace_back(first, last); });
        update::RefreshListing rest;
        for (std::size_t i = 0; i < c.posted; ++i) rest.files.push_back(row(i));
        if (c.shown > 1) rest.files[1].size_text = QStringLiteral("1 KB");  // its details came
        const std::vector<FileRow> expected = rest.files;
        const FileRow* posted_memory = rest.files.data();
        apply_update(window, feedback, std::move(rest));
        EXPECT_EQ(window.files()->rows(), expected);
        EXPECT_EQ(window.files()->rows().data() == posted_memory, c.taken);
        using Runs = std::vector<std::pair<int, int>>;
        EXPECT_EQ(changed, c.shown > 1 ? (Runs{{1, 1}}) : Runs{});
        EXPECT_EQ(inserted, c.posted > c.shown ? (Runs{{static_cast<int>(c.shown), static_cast<int>(c.posted) - 1}})
                                               : Runs{});
    }
}

// The view is the one the user picked: rows the worker posted before it learned of the switch
// (a batch of thumbnails, a refresh) do not turn it back.
TEST(UiUpdates, RefreshesKeepTheChosenView) {
    app();
    MainWindow window;
    Feedback feedback;
    update::ShowListing listing;
    listing.files.resize(3);
    apply_update(window, feedback, listing);
    for (const bool grid : {true, false}) {
        window.set_grid_view(grid);
        update::RefreshListing batch;
        batch.changes = update::RowChanges{{}, {{1, CompactPicture()}}};
        apply_update(window, feedback, batch);
        EXPECT_EQ(window.grid_view(), grid);
        update::RefreshListing refresh;
        refresh.files.resize(3);
        apply_update(window, feedback, refresh);
        EXPECT_EQ(window.grid_view(), grid);
    }
}

// Changes of rows that stay are applied in place: only the rows whose selection or picture
// changed are announced, a picture is the posted one itself, and a new order moves the rows with
// their marks and pictures.
TEST(UiUpdates, RowChangesApplyInPlace) {
    app();
    MainWindow window;
    Feedback feedback;
    update::ShowListing listing;
    listing.files.resize(6);
    for (int i = 0; i < 6; ++i) listing.files[static_cast<std::size_t>(i)].name = QString::number(i);
    apply_update(window, feedback, listing);
    // The rows as views read them.
    const auto rows = [&](int row) -> const FileRow& { return *window.files()->row_at(row); };
    std::vector<std::pair<int, int>> announced;
    QObject::connect(window.files(), &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& first, const QModelIndex& last) {
                         announced.emplace_back(first.row(), last.row());
                     });
    int started = 0;
    QObject::connect(window.files(), &FileRowsModel::listingStarted, [&started] { ++started; });
    auto selected = [&] {
        std::vector<int> marked;
        for (int i = 0; i < window.files()->rowCount(); ++i)
            if (rows(i).selected) marked.push_back(i);
        return marked;
    };
    using Runs = std::vector<std::pair<int, int>>;

    update::RefreshListing click;
    click.changes = update::RowChanges{{{1, 3}}, {}};
    apply_update(window, feedback, click);
    EXPECT_EQ(selected(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(announced, (Runs{{1, 3}}));
    EXPECT_EQ(window.files()->rowCount(), 6);

    announced.clear();
    click.changes->selection = {{3, 4}};
    apply_update(window, feedback, click);
    EXPECT_EQ(selected(), (std::vector<int>{3, 4}));
    EXPECT_EQ(announced, (Runs{{1, 2}, {4, 4}}));

    QImage pixels(240, 180, QImage::Format_RGB32);
    pixels.fill(Qt::green);
    const CompactPicture picture = CompactPicture::encode(pixels);
    announced.clear();
    update::RefreshListing thumbnails;
    thumbnails.changes = update::RowChanges{{{3, 4}}, {{5, picture}}};
    apply_update(window, feedback, thumbnails);
    EXPECT_EQ(announced, (Runs{{5, 5}}));
    EXPECT_EQ(rows(5).thumbnail.bytes().constData(), picture.bytes().constData())
        << "shared, not copied";

    update::ShowListing sorted;
    sorted.order = std::vector<std::uint32_t>{5, 4, 3, 2, 1, 0};
    sorted.selection = {{0, 0}};
    apply_update(window, feedback, sorted);
    EXPECT_EQ(rows(0).name, "5");
    EXPECT_EQ(rows(0).thumbnail.bytes().constData(), picture.bytes().constData());
    EXPECT_EQ(selected(), (std::vector<int>{0}));
    EXPECT_EQ(started, 1);
    sorted.order = std::vector<std::uint32_t>{0, 0, 1, 2, 3, 4};  // not an order of these rows
    apply_update(window, feedback, sorted);
    EXPECT_EQ(rows(1).name, "4");

    thumbnails.changes = update::RowChanges{{{0, 0}}, {{0, CompactPicture()}}};
    apply_update(window, feedback, thumbnails);
    EXPECT_FALSE(rows(0).has_thumbnail);
    EXPECT_TRUE(rows(0).thumbnail.is_null());
}

// Orders after orders, with selections, pictures and whole refreshes between them: the rows a
// view reads, the roles it is given and the rows asked for whole all follow the last order, as
// a list moved row by row would. Seeded random steps.
TEST(UiUpdates, OrdersAfterOrdersShowTheRowsMoved) {
    app();
    std::mt19937 random(96);
    QImage pixels(24, 18, QImage::Format_RGB32);
    pixels.fill(Qt::blue);
    const CompactPicture picture = CompactPicture::encode(pixels);
    for (int round = 0; round < 20; ++round) {
        MainWindow window;
        Feedback feedback;
        const int count = static_cast<int>(random() % 40) + 1;
        update::ShowListing listing;
        listing.files.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) listing.files[static_cast<std::size_t>(i)].name = QString::number(i);
        apply_update(window, feedback, listing);
        std::vector<FileRow> expected = listing.files;
        for (int step = 0; step < 12; ++step) {
            const unsigned kind = random() % 4;
            if (kind == 0) {
                update::ShowListing sorted;
                std::vector<std::uint32_t> order(static_cast<std::size_t>(count));
                std::iota(order.begin(), order.end(), 0U);
                std::shuffle(order.begin(), order.end(), random);
                const int first = static_cast<int>(random() % static_cast<unsigned>(count));
                sorted.order = order;
                sorted.selection = {{static_cast<std::size_t>(first),
                                     static_cast<std::size_t>(std::min(
                                         count - 1, first + static_cast<int>(random() % 3)))}};
                std::vector<FileRow> moved;
                for (std::uint32_t from : order) moved.push_back(expected[from]);
                for (int i = 0; i < count; ++i)
                    moved[static_cast<std::size_t>(i)].selected =
                        static_cast<std::size_t>(i) >= sorted.selection[0].first &&
                        static_cast<std::size_t>(i) <= sorted.selection[0].last;
                expected = moved;
                apply_update(window, feedback, sorted);
            } else if (kind == 1) {
                update::RefreshListing click;
                const int first = static_cast<int>(random() % static_cast<unsigned>(count));
                const int last = std::min(count - 1, first + static_cast<int>(random() % 5));
                const int row = static_cast<int>(random() % static_cast<unsigned>(count));
                click.changes = update::RowChanges{
                    {{static_cast<std::size_t>(first), static_cast<std::size_t>(last)}}, {{row, picture}}};
                for (int i = 0; i < count; ++i) expected[static_cast<std::size_t>(i)].selected = i >= first && i <= last;
                expected[static_cast<std::size_t>(row)].thumbnail = picture;
                expected[static_cast<std::size_t>(row)].has_thumbnail = true;
                apply_update(window, feedback, click);
            } else if (kind == 2) {
                update::RefreshListing refresh;
                refresh.files = expected;
                const std::size_t renamed = random() % static_cast<unsigned>(count);
                refresh.files[renamed].name += QStringLiteral("*");
                expected = refresh.files;
                apply_update(window, feedback, refresh);
            } else {
                EXPECT_EQ(window.files()->rows(), expected) << "round " << round << ", step " << step;
            }
            for (int i = 0; i < count; ++i) {
                const QModelIndex at = window.files()->index(i);
                const FileRow& want = expected[static_cast<std::size_t>(i)];
                ASSERT_EQ(window.files()->data(at, FileRowsModel::NameRole).toString(), want.name)
                    << "round " << round << ", step " << step << ", row " << i;
                ASSERT_EQ(window.files()->data(at, FileRowsModel::SelectedRole).toBool(), want.selected);
                ASSERT_EQ(window.files()->data(at, FileRowsModel::HasThumbnailRole).toBool(), want.has_thumbnail);
            }
        }
        EXPECT_EQ(window.files()->rows(), expected) << "round " << round;
    }
}

// The worker says why the engine is not ready in full; the window shows its text once.
TEST(UiUpdates, EngineStatusIsShownAsTheWorkerWroteIt) {
    app();
    MainWindow window;
    Feedback feedback;
    const QString line = QStringLiteral("后台服务未就绪：没有连上后台服务");
    apply_update(window, feedback, update::ShowEngineNotReady{line});
    EXPECT_EQ(window.engine_status(), line);
    apply_update(window, feedback, update::ShowEngineReady{});
    EXPECT_TRUE(window.engine_status().isEmpty());
}

}  // namespace
}  // namespace apps
