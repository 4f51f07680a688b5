// Browsing, previews, opening and recovering found files of a volume opened read-only in a
// real rescue: the rescue engine with its hosted VM and the project's guest image.
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <chrono>
#include <expected>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/export/export_journal.hpp"
#include "apps/common/qt/tests/qt_app.hpp"
#include "apps/common/qt/tests/test_pictures.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/job_following.hpp"
#include "apps/recovery/worker/previews.hpp"
#include "apps/recovery/worker/results_ordering.hpp"
#include "apps/recovery/worker/tests/worker_harness.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "guest/agent/tests/failing_disk_fs.hpp"
#include "qvwin/base/utf8_text.hpp"

namespace apps {
namespace {

namespace fs = std::filesystem;
using engine::testing::file_text;
using engine::testing::SourceUnchanged;

constexpr const char* kTarget = "/run/kestrelvane/rescue/nbd0";

std::string bytes_of(const QByteArray& bytes) { return {bytes.constData(), static_cast<std::size_t>(bytes.size())}; }

std::string picture_file(int width, int height, const char* format) {
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(QColor(30, 60, 90));
    return bytes_of(testing::encoded_picture(picture, format));
}

class BrowseOnARescue : public engine::testing::RescueEngine {
  protected:
    testing::UpdateLog updates;
    Worker worker;
    testing::EnvGuard env;
    std::optional<std::string> chosen_folder;
    int folder_questions = 0;

    void SetUp() override {
        testing::qt_app();
        env.set("LOCALAPPDATA", (host_.path() / "local").string());
        worker.state.engine = new_engine_session();
        worker.post = updates.poster();
        worker.now = [] { return Clock::now(); };
        worker.pickers.choose_folder = [this](const std::string&) {
            ++folder_questions;
            return chosen_folder;
        };
        worker.state.export_cancel = std::make_shared<std::atomic<bool>>(false);
    }
    void TearDown() override {
        stop_rescue(worker.state.engine);
        RescueEngine::TearDown();
    }

    // Starts a rescue on the image, opens its volume read-only and lists the root.
    void open_volume(const fs::path& image) {
        start_engine();
        std::vector<std::string> sources{image.string()};
        auto rescue = apps::start_rescue(worker.state.engine, sources, "", false);
        ASSERT_TRUE(rescue) << rescue.error().message << "\n" << engine_log();
        worker.state.selected_disk = image.string();
        for (auto [op, fields] : std::vector<std::pair<qvproto::GuestOp, GuestFields>>{
                 {qvproto::GuestOp::prepareStorage, {{"policy", "readonly"}, {"lvm", "0"}, {"zfs", "0"}}},
                 {qvproto::GuestOp::assembleStorage, {{"policy", "readonly"}}},
                 {qvproto::GuestOp::mountExport,
                  {{"device", "/dev/nbd0"}, {"target", kTarget}, {"fstype", ""}, {"options", "ro"},
                   {"exposure", "preview"}, {"access", "ro"}}}}) {
            auto reply = guest_request(worker.state.engine, op, fields);
            ASSERT_TRUE(reply) << qvproto::guest_op_name(static_cast<std::uint16_t>(op)) << ": " << reply.error();
        }
        Listing listing;
        listing.mount_target = kTarget;
        listing.crumbs = {{"image", ""}, {"files", kTarget}};
        auto rows = read_dir_listing(worker, kTarget);
        ASSERT_TRUE(rows) << rows.error();
        listing.rows = std::move(*rows);
        worker.state.listing = std::move(listing);
    }
    std::size_t row_of(const std::string& name) const {
        const auto& rows = worker.state.listing->rows;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].name == name) return i;
        }
        ADD_FAILURE() << name << " is not listed";
        return rows.size();
    }
    template <typename T>
    std::vector<T> posts_of() const {
        return updates.all_of<T>();
    }
    // Makes passes of the loop until both pictures are made.
    void make_two_thumbnails() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (worker.state.thumbnail_cache.size() < 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            make_thumbnails(worker);
        }
    }

    // A disk served through FUSE that can stall; unmounted only after the engine that reads it
    // has gone (TearDown).
    std::unique_ptr<vellumd::testing::FailingDiskFs> stalling;
};

// A camera's photo whose JPEG holds a few MB: grain defeats the compression.
std::string camera_photo() {
    QImage photo(4000, 3000, QImage::Format_RGB32);
    unsigned grain = 12345;
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x) {
            grain = grain * 1103515245U + 12345U;
            const int noise = static_cast<int>((grain >> 16) % 64);
            photo.setPixel(x, y, qRgb((x * 7 + noise) & 255, (x + y) & 255, ((x * y) >> 8) & 255));
        }
    return bytes_of(testing::encoded_picture(photo, "JPG"));
}

TEST_F(BrowseOnARescue, PreviewsTextAndPicturesAndRefusesHugeOnes) {
    SKIP_WITHOUT_RESCUES();
    std::string note;
    for (int i = 0; i < 30000; ++i) note += "恢";  // 90,000 bytes, cut inside a character
    const auto image = make_source(
        "files",
        {{"note.txt", note},
         {"small.png", picture_file(100, 50, "PNG")},
         {"bomb.png", bytes_of(testing::png_declaring(50000, 50000))},
         {"large.jpg", std::string(kPicturePreviewMaxBytes + 1, 'j')},
         {"docs/inner.txt", "inner"}},
        40);
    SourceUnchanged unchanged(image);
    ASSERT_NO_FATAL_FAILURE(open_volume(image));

    EXPECT_EQ(click_entry(worker, row_of("note.txt"), false, false), std::nullopt);
    auto texts = posts_of<update::ShowPreviewText>();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text.size(), static_cast<qsizetype>(kTextPreviewChars));
    EXPECT_EQ(posts_of<update::ShowPreviewInfo>().back().location, "files");

    EXPECT_EQ(click_entry(worker, row_of("small.png"), false, false), std::nullopt);
    auto pictures = posts_of<update::ShowPreviewImage>();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].picture.size(), QSize(1600, 800));

    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(click_entry(worker, row_of("bomb.png"), false, false), std::nullopt);
    EXPECT_EQ(click_entry(worker, row_of("large.jpg"), false, false), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(posts_of<update::ShowPreviewImage>().size(), 1u);
    EXPECT_EQ(posts_of<update::ShowPreviewInfo>().back().name, "large.jpg");

    // The folder view lists the volume's root again.
    worker.state.listing->crumbs.push_back({"docs", std::string(kTarget) + "/docs"});
    worker.state.listing->rows = {};
    EXPECT_EQ(show_category(worker, 0), std::nullopt);
    EXPECT_EQ(worker.state.listing->crumbs.size(), 2u);
    EXPECT_EQ(worker.state.listing->rows.size(), 5u);  // docs and four files

    stop_rescue(worker.state.engine);
    unchanged.expect_held(engine_log());
}

TEST_F(BrowseOnARescue, RecoversTheSelectionAndEverythingWithAReport) {
    SKIP_WITHOUT_RESCUES();
    const std::string big(3 * 1048576 + 17, 'b');
    const auto image = make_source(
        "files", {{"a.txt", "alpha"}, {"docs/big.bin", big}, {"docs/deep/c.txt", "gamma"}}, 24);
    SourceUnchanged unchanged(image);
    ASSERT_NO_FATAL_FAILURE(open_volume(image));
    const fs::path out = host_.path() / "recovered";
    fs::create_directories(out);

    // Nothing selected: no question.
    EXPECT_EQ(recover_to_folder(worker, false), std::nullopt);
    EXPECT_EQ(folder_questions, 0);
    // Cancelled: nothing copied, nothing remembered.
    worker.state.listing->selection = {row_of("a.txt")};
    EXPECT_EQ(recover_to_folder(worker, false), std::nullopt);
    EXPECT_EQ(folder_questions, 1);
    EXPECT_FALSE(worker.state.last_destination);

    chosen_folder = out.string();
    worker.state.export_cancel->store(true);  // an old stop request never ends a new run
    EXPECT_EQ(recover_to_folder(worker, false), std::nullopt);
    EXPECT_EQ(file_text(out / "a.txt"), "alpha");
    EXPECT_FALSE(fs::exists(out / "docs"));

    EXPECT_EQ(recover_to_folder(worker, true), std::nullopt);
    EXPECT_EQ(file_text(out / "docs" / "big.bin"), big);
    EXPECT_EQ(file_text(out / "docs" / "deep" / "c.txt"), "gamma");
    EXPECT_EQ(worker.state.last_destination, out.string());
    ASSERT_TRUE(worker.state.last_report);
    EXPECT_TRUE(fs::exists(*worker.state.last_report));
    EXPECT_TRUE(worker.state.last_report->starts_with(out.string() + "/"));

    // An image source's journal belongs to its path in lower case.
    EXPECT_NE(file_text(export_journal_path(out)).find(qvwin::unicode_lower(image.string())),
              std::string::npos);

    EXPECT_EQ(posts_of<update::StartCopy>().size(), 2u);
    EXPECT_FALSE(posts_of<update::CopyProgress>().empty());
    auto ends = posts_of<update::EndCopy>();
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_TRUE(ends[1].clean) << ends[1].result.toStdString();
    EXPECT_TRUE(ends[1].report_ready);

    stop_rescue(worker.state.engine);
    unchanged.expect_held(engine_log());
}

TEST_F(BrowseOnARescue, OpensDocumentsButNeverProgramsScriptsOrDesktopEntries) {
    SKIP_WITHOUT_RESCUES();
    const fs::path bin = host_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened.tmp\"\n"
                                       "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    const auto image = make_source("files", {{"setup.exe", "MZ"},
                                             {"run.sh", "#!/bin/sh\n"},
                                             {"app.desktop", "[Desktop Entry]\nExec=sh\n"},
                                             {"letter.pdf", "%PDF-1.4\n"}});
    ASSERT_NO_FATAL_FAILURE(open_volume(image));

    for (const char* name : {"setup.exe", "run.sh", "app.desktop"}) {
        worker.state.listing->focus = row_of(name);
        MaybeError refused = open_found_file(worker);
        ASSERT_TRUE(refused) << name;
        EXPECT_TRUE(refused->text().starts_with(format_translated("没能打开：{0}", ""))) << *refused;
    }
    worker.state.listing->focus = row_of("letter.pdf");
    MaybeError opened = open_found_file(worker);
    EXPECT_EQ(opened, std::nullopt) << *opened;
    ASSERT_TRUE(engine::testing::wait_until([&] { return fs::exists(bin / "opened"); }));
    std::string argv = file_text(bin / "opened");
    EXPECT_TRUE(argv.ends_with("letter.pdf\n")) << argv;
    EXPECT_EQ(std::count(argv.begin(), argv.end(), '\n'), 1);
}

// A JPEG of random-looking pixels (it does not compress), as cjpeg writes it.
std::string random_jpeg(const fs::path& dir, int width, int height) {
    std::string pixels;
    for (int i = 0; i < width * height * 3; ++i) pixels.push_back(static_cast<char>((i * 7919) % 251));
    std::ofstream(dir / "p.ppm", std::ios::binary)
        << "P6\n" << width << " " << height << "\n255\n" << pixels;
    std::string command = "cd '" + dir.string() + "' && cjpeg -quality 90 p.ppm > p.jpg";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return file_text(dir / "p.jpg");
}

TEST_F(BrowseOnARescue, DeepScanResultsAreBrowsedOrderedPreviewedAndRecovered) {
    SKIP_WITHOUT_RESCUES();
    const fs::path image = make_source("card", {{"keep.txt", "kept"}}, 16);
    // Planted in free space, away from the second block group's start at 8 MiB.
    std::vector<std::string> planted;
    for (auto [width, height, mib] : {std::tuple{96, 64, 9}, {160, 120, 11}, {48, 32, 13}}) {
        planted.push_back(random_jpeg(host_.path(), width, height));
        std::ofstream(host_.path() / "piece", std::ios::binary) << planted.back();
        std::string command = "dd if='" + (host_.path() / "piece").string() + "' of='" + image.string() +
                              "' bs=1M seek=" + std::to_string(mib) + " conv=notrunc status=none";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    start_engine();
    const fs::path results = host_.path() / "results";
    fs::create_directories(results);
    worker.state.results_choice = results.string();
    worker.state.selected_disk = image.string();

    ASSERT_EQ(start_scan(worker, 1, {true, false, false, false, false}, false), std::nullopt) << engine_log();
    for (auto until = Clock::now() + std::chrono::seconds(120); worker.state.scan_job && Clock::now() < until;) {
        poll_scan_job(worker);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (worker.state.scan_job) {
        auto status = guest_request(worker.state.engine, qvproto::GuestOp::jobStatus, {});
        FAIL() << "the scan did not end; the guest's job: "
               << (status ? std::string(status->body.begin(), status->body.end()) : status.error());
    }
    ASSERT_TRUE(worker.state.listing) << updates.names_text();
    Listing& listing = *worker.state.listing;

    // By category: the photos, with the category as the last crumb.
    ASSERT_EQ(show_category(worker, 1), std::nullopt);
    ASSERT_EQ(listing.rows.size(), 3u);
    EXPECT_EQ(listing.crumbs.back().label, tr("照片"));
    EXPECT_EQ(posts_of<update::ShowListing>().back().category, 1);

    // Ordered by each column both ways.
    auto sizes = [&] {
        std::vector<std::uint64_t> out;
        for (const DirEntry& row : listing.rows) out.push_back(row.size);
        return out;
    };
    for (std::size_t column : {kNameColumn, kSizeColumn, kModifiedColumn}) {
        for (bool descending : {false, true}) {
            sort_listing(worker, column);
            ASSERT_EQ(worker.state.sort_order == SortOrder::Descending, descending);
            auto header = posts_of<update::ShowSortState>().back();
            EXPECT_EQ(header.column, static_cast<int>(column));
            EXPECT_EQ(header.descending, descending);
            for (std::size_t i = 1; i < listing.rows.size(); ++i) {
                auto order = compare_rows(listing.rows[i - 1], listing.rows[i], column, descending);
                EXPECT_NE(order, std::weak_ordering::greater) << column << " " << descending;
            }
        }
    }
    sort_listing(worker, kSizeColumn);
    std::vector<std::uint64_t> ascending = sizes();
    EXPECT_TRUE(std::is_sorted(ascending.begin(), ascending.end()));

    // A found picture previews, decoded here.
    ASSERT_EQ(click_entry(worker, 0, false, false), std::nullopt);
    ASSERT_FALSE(posts_of<update::ShowPreviewImage>().empty());
    EXPECT_FALSE(posts_of<update::ShowPreviewImage>().back().picture.isNull());

    // Everything shown is recovered: the bytes that were planted, and a report.
    const fs::path out = host_.path() / "recovered";
    chosen_folder = out.string();
    fs::create_directories(out);
    ASSERT_EQ(recover_to_folder(worker, true), std::nullopt);
    auto ended = posts_of<update::EndCopy>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0].clean) << ended[0].result.toStdString();
    EXPECT_TRUE(ended[0].report_ready);
    EXPECT_FALSE(posts_of<update::CopyProgress>().empty());
    std::vector<std::string> copied;
    for (const auto& item : fs::recursive_directory_iterator(out)) {
        if (item.is_regular_file() && item.path().extension() == ".jpg") copied.push_back(file_text(item.path()));
    }
    ASSERT_EQ(copied.size(), planted.size());
    for (const std::string& jpeg : planted) {
        EXPECT_EQ(std::count_if(copied.begin(), copied.end(),
                                [&](const std::string& c) { return c.substr(0, jpeg.size()) == jpeg; }),
                  1);
    }

    // The folder view lists the result's root again and keeps two crumbs.
    ASSERT_EQ(show_category(worker, 0), std::nullopt);
    EXPECT_EQ(listing.crumbs.size(), 2u);
    EXPECT_FALSE(listing.rows.empty());

    // A switch of language mid-session makes the page's texts again: title, crumbs, status line
    // and the copy's banner.
    ASSERT_EQ(show_category(worker, 1), std::nullopt);
    LanguageGuard german;
    current_language = 5;
    const auto mark = updates.mark();
    EXPECT_EQ(dispatch_command(worker, command::RefreshLanguage{}), std::nullopt);
    const std::string label = worker.state.listing->source_name;
    const auto headers = updates.all_of<update::ShowResultHeader>(mark);
    ASSERT_FALSE(headers.empty()) << updates.names_text(mark);
    EXPECT_EQ(headers.back().title,
              ui_text("Durch Tiefenscan gefundene Dateien: " + label));
    const auto lines = updates.all_of<update::ShowStatusLine>(mark);
    ASSERT_FALSE(lines.empty()) << updates.names_text(mark);
    EXPECT_EQ(lines.back().text, ui_text("Tiefenscan: abgeschlossen"));
    const auto banners = updates.all_of<update::EndCopy>(mark);
    ASSERT_FALSE(banners.empty()) << updates.names_text(mark);
    EXPECT_TRUE(banners.back().result.startsWith(ui_text("Wiederherstellung abgeschlossen")))
        << banners.back().result.toStdString();
    EXPECT_TRUE(banners.back().report_ready);
    EXPECT_EQ(listing.crumbs[1].label, "Durch Tiefenscan gefundene Dateien: " + label);
    EXPECT_EQ(listing.crumbs.back().label, "Fotos");
    const auto crumbs = updates.all_of<update::ShowCrumbs>(mark);
    ASSERT_FALSE(crumbs.empty());
    EXPECT_EQ(crumbs.back().crumbs.back(), ui_text("Fotos"));
    EXPECT_EQ(crumbs.back().title,
              ui_text(format_translated("{0} 已只读打开", listing.crumbs[1].label)));
    EXPECT_TRUE(crumbs.back().title.startsWith(ui_text("Durch Tiefenscan")))
        << crumbs.back().title.toStdString();
}

// Camera photos in the grid: the worker hands each to the maker thread, which reads and decodes
// it, so a click never waits behind either; the pictures come with later passes.
TEST_F(BrowseOnARescue, ThumbnailsAreReadAndDecodedOffTheWorkersPath) {
    SKIP_WITHOUT_RESCUES();
    QImage photo(4000, 3000, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y)
        for (int x = 0; x < photo.width(); ++x) photo.setPixel(x, y, qRgb((x * 7) ^ y, x + y, (x * y) >> 8));
    const std::string jpeg = bytes_of(testing::encoded_picture(photo, "JPG"));
    const auto image = make_source("camera", {{"a.jpg", jpeg}, {"b.jpg", jpeg}}, 64);
    ASSERT_NO_FATAL_FAILURE(open_volume(image));
    worker.state.grid_view = true;
    refill_thumbnail_queue(worker);
    ASSERT_EQ(worker.state.thumbnail_queue.size(), 2u);

    // Both photos handed over: no picture is made on the worker's thread.
    auto mark = updates.mark();
    make_thumbnails(worker);
    EXPECT_TRUE(worker.state.thumbnail_queue.empty());
    EXPECT_TRUE(worker.state.thumbnail_cache.empty());
    EXPECT_TRUE(updates.all_of<update::RefreshListing>(mark).empty());

    // Later passes show what the maker made.
    make_two_thumbnails();
    EXPECT_EQ(worker.state.thumbnail_cache.size(), 2u);
    auto shown = updates.all_of<update::RefreshListing>(mark);
    std::size_t pictures = 0;
    for (const auto& refresh : shown)
        if (refresh.changes) pictures += refresh.changes->thumbnails.size();
    EXPECT_EQ(pictures, 2u);
}

// Another folder opened while the maker holds the grid's photos: it makes no picture of the folder
// left, whose reads and decodes would take the processor from the new folder's listing.
TEST_F(BrowseOnARescue, PhotosOfAFolderLeftAreNotMade) {
    SKIP_WITHOUT_RESCUES();
    const std::string jpeg = camera_photo();
    const auto image =
        make_source("camera", {{"a.jpg", jpeg}, {"b.jpg", jpeg}, {"next/c.txt", "c"}}, 64);
    ASSERT_NO_FATAL_FAILURE(open_volume(image));
    worker.state.grid_view = true;
    refill_thumbnail_queue(worker);
    ASSERT_EQ(worker.state.thumbnail_queue.size(), 2u);
    make_thumbnails(worker);
    ASSERT_TRUE(worker.state.thumbnail_maker);
    ASSERT_EQ(worker.state.thumbnail_maker->in_hand(), 2u);

    ASSERT_FALSE(open_entry(worker, row_of("next")));
    // A photo read or decoded meanwhile is let go: nothing stays in hand, nothing made.
    const ThumbnailMaker& maker = *worker.state.thumbnail_maker;
    EXPECT_TRUE(engine::testing::wait_until([&] { return maker.in_hand() == 0; }))
        << maker.in_hand() << " photos still in hand";
    make_thumbnails(worker);
    EXPECT_TRUE(worker.state.thumbnail_cache.empty());
}

// The disk stalls while the grid's photos are read: the worker hands them over and answers a
// click at once, while the photo's read still waits on the disk; the pictures come once the
// disk answers again.
TEST_F(BrowseOnARescue, AClickIsAnsweredWhileAPhotosReadWaitsOnTheDisk) {
    SKIP_WITHOUT_RESCUES();
    const std::string jpeg = camera_photo();
    const auto image = make_source("stalling", {{"a.jpg", jpeg}, {"b.jpg", jpeg}, {"c.bin", "raw"}}, 64);
    stalling = std::make_unique<vellumd::testing::FailingDiskFs>(image.string());
    ASSERT_TRUE(stalling->ok());
    ASSERT_NO_FATAL_FAILURE(open_volume(stalling->file_path()));
    worker.state.grid_view = true;
    refill_thumbnail_queue(worker);
    ASSERT_EQ(worker.state.thumbnail_queue.size(), 2u);

    stalling->stall_for_ms(8000);
    make_thumbnails(worker);
    ASSERT_TRUE(engine::testing::wait_until([&] { return stalling->reads_held() > 0; },
                                            std::chrono::seconds(5)))
        << "no photo read reached the disk while it stalled";
    auto mark = updates.mark();
    EXPECT_FALSE(click_entry(worker, row_of("c.bin"), false, false));
    EXPECT_EQ(updates.all_of<update::ShowPreviewInfo>(mark).size(), 1u);
    EXPECT_GT(stalling->reads_held(), 0u) << "the click waited for the disk";

    make_two_thumbnails();
    EXPECT_EQ(worker.state.thumbnail_cache.size(), 2u);
}

// A text file whose bytes the disk cannot give: its preview says, in the window's language, that
// the file cannot be read and may be damaged, with neither the guest's path nor its English, and
// says it again in the language chosen next.
TEST_F(BrowseOnARescue, APreviewOfAFileTheDiskCannotReadSaysSoInTheWindowsLanguage) {
    SKIP_WITHOUT_RESCUES();
    LanguageGuard guard;
    std::string note;
    for (int i = 0; note.size() < 8192; ++i) note += "a line of the damaged note " + std::to_string(i) + "\n";
    const auto image = make_source("damaged", {{"note.txt", note}}, 24);
    const auto at = file_text(image).find(note.substr(0, 64));
    ASSERT_NE(at, std::string::npos);
    stalling = std::make_unique<vellumd::testing::FailingDiskFs>(image.string());
    if (!stalling->ok()) GTEST_SKIP() << "needs FUSE";
    stalling->fail_range(static_cast<long long>(at), 4096);
    ASSERT_NO_FATAL_FAILURE(open_volume(stalling->file_path()));

    const std::string unreadable = "文件“{0}”读不出来，可能已经损坏：{1}。";
    const std::string reason = "磁盘上存放它的地方无法读取";
    struct Case {
        const char* language;
        std::function<MaybeError()> act;
    };
    const std::vector<Case> cases = {
        {"de", [&] { return click_entry(worker, row_of("note.txt"), false, false); }},
        {"en", [&] { return dispatch_command(worker, command::RefreshLanguage{}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        current_language = static_cast<unsigned>(*language_index_for_code(c.language));
        const auto mark = updates.mark();
        EXPECT_EQ(c.act(), std::nullopt);
        const auto shown = updates.all_of<update::ShowError>(mark);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, ui_text(format_translated(unreadable, "note.txt", tr(reason))));
        EXPECT_FALSE(shown[0].message.contains("pread") || shown[0].message.contains(kTarget))
            << shown[0].message.toStdString();
    }
}

// An ext4 disk with the folder "big" of 1,000 files, f0000 to f0999 in the folder's own order,
// each file's size its number modulo 97, their times an hour apart in another order. Their inodes lie in the order made, 512 to a block
// group, so the status of the files listed last lies in the second group's table, megabytes
// away from everything else the folder's names and first files need.
struct LargeFolderDisk {
    fs::path image;
    long long second_group_inodes = 0;  // byte offset of the second group's inode table
};

constexpr long long kBigFolderTime = 1600000000;

LargeFolderDisk make_large_folder_disk(const fs::path& folder) {
    fs::create_directories(folder / "sizes");
    std::string commands = "mkdir big\ncd big\n";
    for (int size = 0; size < 97; ++size)
        std::ofstream(folder / "sizes" / std::to_string(size), std::ios::binary) << std::string(size, 'x');
    for (int i = 0; i < 1000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        commands += "write \"" + (folder / "sizes" / std::to_string(i % 97)).string() + "\" " + name + "\n";
        commands += "sif " + std::string(name) + " mtime @" + std::to_string(kBigFolderTime + i * 7919 % 1000 * 3600) + "\n";
    }
    std::ofstream(folder / "commands") << commands;
    LargeFolderDisk disk{folder / "large.img"};
    const std::string image = "'" + disk.image.string() + "'";
    const std::string make = "truncate -s 24M " + image + " && mkfs.ext4 -q -F -b 1024 -N 1536 -O ^flex_bg -L BIG " +
                             image + " && debugfs -w -f '" + (folder / "commands").string() + "' " + image +
                             " >/dev/null 2>&1 && debugfs -R 'imap <513>' " + image + " 2>/dev/null > '" +
                             (folder / "second-group").string() + "'";
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    // "located at block N, offset 0x0000"
    const std::string located = file_text(folder / "second-group");
    const std::size_t at = located.find("located at block ");
    EXPECT_NE(at, std::string::npos) << located;
    if (at != std::string::npos) disk.second_group_inodes = std::stoll(located.substr(at + 17)) * 1024;
    return disk;
}

// The first rows of a large folder come from its names and the details of those rows alone:
// they are drawn before the status of the entries listed last was read, and every row
// follows in the same order with its own details. A change of language while the rest is read
// draws the first rows again in the new language, and the whole listing comes in it.
TEST_F(BrowseOnARescue, ALargeFoldersFirstRowsComeBeforeTheDetailsOfTheRest) {
    SKIP_WITHOUT_RESCUES();
    LanguageGuard guard;
    const unsigned chinese = 0;
    const auto english = static_cast<unsigned>(*language_index_for_code("en"));
    current_language = chinese;
    const auto in = [](unsigned language, auto make) {
        LanguageGuard back;
        current_language = language;
        return make();
    };
    const auto count_text = [](std::size_t rows) { return ui_text(format_translated("{0} 个项目", rows)); };
    const auto size_text = [](int row) { return ui_text(format_size(static_cast<std::uint64_t>(row % 97))); };
    const LargeFolderDisk disk = make_large_folder_disk(host_.path() / "large");
    ASSERT_GT(disk.second_group_inodes, 0);
    stalling = std::make_unique<vellumd::testing::FailingDiskFs>(disk.image.string());
    ASSERT_TRUE(stalling->ok());
    ASSERT_NO_FATAL_FAILURE(open_volume(stalling->file_path()));
    stalling->set_read_delay_ms(300, 0, disk.second_group_inodes);
    std::optional<std::size_t> answered_at_first_rows;
    worker.post = [this, &answered_at_first_rows, post = updates.poster()](UiUpdateKind posted) {
        if (std::holds_alternative<update::ShowListing>(posted) && !answered_at_first_rows)
            answered_at_first_rows = stalling->held_reads_answered();
        post(std::move(posted));
    };
    // The language changes once the first rows are drawn, while the rest is held.
    std::vector<UiUpdateKind> posted_on_change;
    bool changed = false;
    worker.answer_language_change = [&] {
        if (!answered_at_first_rows || changed) return;
        changed = true;
        current_language = english;
        const auto at = updates.mark();
        EXPECT_FALSE(dispatch_command(worker, command::RefreshLanguage{}));
        posted_on_change = updates.since(at);
    };

    const auto mark = updates.mark();
    ASSERT_FALSE(open_entry(worker, row_of("big")));
    const auto first = updates.all_of<update::ShowListing>(mark);
    ASSERT_EQ(first.size(), 1u) << updates.names_text(mark);
    ASSERT_EQ(first[0].files.size(), 400u);
    EXPECT_EQ(first[0].count_text, in(chinese, [&] { return count_text(1000); }));
    for (int i : {0, 7, 96, 97, 399}) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        EXPECT_EQ(first[0].files[i].name, QString::fromLatin1(name));
        EXPECT_EQ(first[0].files[i].size_text, in(chinese, [&] { return size_text(i); })) << name;
    }
    EXPECT_GT(stalling->held_reads_answered(), 0u) << "the entries listed last were never read";
    EXPECT_EQ(answered_at_first_rows, 0u) << "the first rows waited for the status of every entry";

    const auto all = updates.all_of<update::RefreshListing>(mark);
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.back().files.size(), 1000u);
    EXPECT_EQ(all.back().files[999].name, "f0999");
    EXPECT_EQ(all.back().files[999].size_text, size_text(999));
    EXPECT_EQ(all.back().status_text, count_text(1000));
    EXPECT_EQ(worker.state.listing->crumbs.back().path, std::string(kTarget) + "/big");

    // Every listing drawn by the change: the first rows, in the new language as the whole
    // listing has them, and the folder's count.
    ASSERT_TRUE(changed) << "the whole listing came before the language could change";
    std::size_t drawn = 0;
    for (const UiUpdateKind& posted : posted_on_change) {
        const auto* refresh = std::get_if<update::RefreshListing>(&posted);
        const auto* show = std::get_if<update::ShowListing>(&posted);
        if (refresh == nullptr && show == nullptr) continue;
        const std::vector<FileRow>& files = refresh ? refresh->files : show->files;
        SCOPED_TRACE(drawn);
        ++drawn;
        EXPECT_EQ((refresh ? refresh->status_text : show->count_text).toStdString(), count_text(1000).toStdString());
        ASSERT_EQ(files.size(), 400u);
        for (std::size_t i = 0; i < files.size(); ++i) ASSERT_EQ(files[i], all.back().files[i]) << "row " << i;
    }
    EXPECT_GT(drawn, 0u);

    // Opened again after going up: its names and then its whole listing are written into the
    // memory of the rows left, and no row of those stays behind.
    stalling->set_read_delay_ms(0, 0, 0);
    ASSERT_FALSE(dispatch_command(worker, command::GoUp{}));
    EXPECT_GE(worker.state.spare_rows.capacity(), 1000u);
    const auto again = updates.mark();
    ASSERT_FALSE(open_entry(worker, row_of("big")));
    const auto first_again = updates.all_of<update::ShowListing>(again);
    ASSERT_EQ(first_again.size(), 1u) << updates.names_text(again);
    ASSERT_EQ(first_again[0].files.size(), 400u);
    EXPECT_EQ(first_again[0].files[399].name, "f0399");
    EXPECT_EQ(first_again[0].files[399].size_text, ui_text(format_size(399 % 97)));
    const auto all_again = updates.all_of<update::RefreshListing>(again);
    ASSERT_FALSE(all_again.empty());
    ASSERT_EQ(all_again.back().files.size(), 1000u);
    for (std::size_t i = 0; i < all_again.back().files.size(); ++i)
        ASSERT_EQ(all_again.back().files[i], all.back().files[i]) << "row " << i;
    EXPECT_EQ(worker.state.listing->rows.size(), 1000u);
}

// A large folder ordered by size or by time: its first rows need every entry's size or time,
// read in brief records, and are the rows the whole listing gives in that order, with the same
// texts; every row follows.
TEST_F(BrowseOnARescue, ALargeFolderOrderedBySizeOrTimeShowsTheWholeListingsRows) {
    SKIP_WITHOUT_RESCUES();
    const LargeFolderDisk disk = make_large_folder_disk(host_.path() / "large");
    ASSERT_NO_FATAL_FAILURE(open_volume(disk.image));
    const std::string big = std::string(kTarget) + "/big";
    auto whole = read_folder(worker.state.engine, big);
    ASSERT_TRUE(whole) << whole.error().message;
    ASSERT_EQ(whole->size(), 1000u);
    const auto texts_of = [](const FileRow& row) {
        return std::tuple(row.name.toStdString(), row.type_text.toStdString(), row.size_text.toStdString(),
                          row.modified_text.toStdString());
    };

    for (auto [column, descending] : {std::pair(kSizeColumn, true), std::pair(kModifiedColumn, false)}) {
        SCOPED_TRACE(column);
        worker.state.sort_column = column;
        worker.state.sort_order = descending ? SortOrder::Descending : SortOrder::Ascending;
        std::vector<DirEntry> expected = *whole;
        sort_rows(expected, column, descending);
        std::vector<std::tuple<std::string, std::string, std::string, std::string>> expected_texts;
        for (const DirEntry& entry : expected) expected_texts.push_back(texts_of(entry_ui_row(worker, entry, false)));

        const auto mark = updates.mark();
        ASSERT_FALSE(open_entry(worker, row_of("big")));
        const auto first = updates.all_of<update::ShowListing>(mark);
        ASSERT_EQ(first.size(), 1u) << updates.names_text(mark);
        ASSERT_EQ(first[0].files.size(), 400u);
        for (std::size_t i = 0; i < first[0].files.size(); ++i)
            ASSERT_EQ(texts_of(first[0].files[i]), expected_texts[i]) << "row " << i;
        const auto all = updates.all_of<update::RefreshListing>(mark);
        ASSERT_FALSE(all.empty());
        ASSERT_EQ(all.back().files.size(), 1000u);
        for (std::size_t i = 0; i < all.back().files.size(); ++i)
            ASSERT_EQ(texts_of(all.back().files[i]), expected_texts[i]) << "row " << i;
        ASSERT_FALSE(dispatch_command(worker, command::GoUp{}));
    }
}

// A folder opened again on a volume the worker mounted read-only is shown from what it read: the
// volume is taken away behind the worker's back, and the folder still opens with the same rows,
// in each order. On a volume the worker did not mount read-only it is listed again, and fails.
TEST_F(BrowseOnARescue, AFolderOpenedAgainOnAReadOnlyVolumeIsShownFromWhatWasRead) {
    SKIP_WITHOUT_RESCUES();
    const LargeFolderDisk disk = make_large_folder_disk(host_.path() / "large");
    ASSERT_NO_FATAL_FAILURE(open_volume(disk.image));
    const GuestFields mount{{"device", "/dev/nbd0"}, {"target", kTarget}, {"fstype", ""},
                            {"options", "ro"},       {"exposure", "preview"}, {"access", "ro"}};
    const Listing root = *worker.state.listing;
    const auto names_of = [](const std::vector<FileRow>& rows) {
        std::vector<std::string> names;
        for (const FileRow& row : rows) names.push_back(row.name.toStdString() + " " + row.size_text.toStdString());
        return names;
    };
    // The rows the folder shows in the window once all are there, or the failure.
    const auto open_big = [&]() -> std::expected<std::vector<std::string>, std::string> {
        const auto mark = updates.mark();
        if (MaybeError failed = open_entry(worker, row_of("big"))) return std::unexpected(failed->text());
        const auto all = updates.all_of<update::RefreshListing>(mark);
        const auto shown = updates.all_of<update::ShowListing>(mark);
        if (!all.empty() && all.back().files.size() == 1000) return names_of(all.back().files);
        if (!shown.empty()) return names_of(shown.back().files);
        return std::unexpected("nothing shown");
    };

    for (const bool mounted_read_only_by_the_worker : {true, false}) {
        SCOPED_TRACE(mounted_read_only_by_the_worker);
        worker.state.sort_order = SortOrder::Unset;
        worker.state.listing = root;
        worker.state.preview_mounts.forget();
        // As the worker's own opening of a volume records it.
        if (mounted_read_only_by_the_worker) worker.state.preview_mounts.add(kTarget);
        const auto first = open_big();
        ASSERT_TRUE(first) << first.error();
        ASSERT_EQ(first->size(), 1000u);
        ASSERT_FALSE(dispatch_command(worker, command::GoUp{}));
        auto gone = guest_request(worker.state.engine, qvproto::GuestOp::unmountExport, {{"target", kTarget}});
        ASSERT_TRUE(gone) << gone.error();

        const auto again = open_big();
        if (!mounted_read_only_by_the_worker) {
            EXPECT_FALSE(again) << "the folder was not listed again";
        } else {
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(*again, *first);
            // By size, largest first: the rows of the same listing in that order.
            ASSERT_FALSE(dispatch_command(worker, command::GoUp{}));
            worker.state.sort_column = kSizeColumn;
            worker.state.sort_order = SortOrder::Descending;
            const auto by_size = open_big();
            ASSERT_TRUE(by_size) << by_size.error();
            std::vector<DirEntry> expected = worker.state.listing->rows;
            sort_rows(expected, kSizeColumn, true);
            std::vector<std::string> expected_names;
            for (const DirEntry& entry : expected)
                expected_names.push_back(entry.name + " " + ui_text(format_size(entry.size)).toStdString());
            EXPECT_EQ(*by_size, expected_names);
        }
        auto back = guest_request(worker.state.engine, qvproto::GuestOp::mountExport, mount);
        ASSERT_TRUE(back) << back.error();
    }
}

}  // namespace
}  // namespace apps
