// An export from a real rescue: the rescue engine with the stand-in compute service and the
// project's guest image, read through the engine session's guest calls.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <expected>
#include <fstream>
#include <map>
#include <random>
#include <unordered_map>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/export/engine_export_source.hpp"
#include "apps/common/export/export_journal.hpp"
#include "apps/common/export/export_run.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "failing_disk_fs.hpp"

namespace apps {
namespace {

using engine::testing::file_text;

class NoProgress : public ExportProgressSink {
  public:
    void report_progress(const ExportProgress&) override {}
    std::vector<ExportPause> pauses;
    void report_source_pause(const ExportPause& pause) override { pauses.push_back(pause); }
};

std::string seeded_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761U + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

class ExportOnARescue : public engine::testing::RescueEngine {
  protected:
    void SetUp() override { env_.set("LOCALAPPDATA", (host_.path() / "local").string()); }
    testing::EnvGuard env_;
    EngineSession session_ = new_engine_session();

    // Starts a rescue of `source` and serves its volume read-only at `served`, as the app's
    // read-only open does; else the step that failed, in words.
    std::expected<void, std::string> serve_read_only(const std::string& source, const std::string& served) {
        const std::vector<std::string> sources{source};
        if (!apps::start_rescue(session_, sources, "", false)) return std::unexpected("the rescue did not start");
        if (!apps::guest_request(session_, qvproto::GuestOp::prepareStorage,
                                 {{"policy", "readonly"}, {"lvm", "0"}, {"zfs", "0"}}))
            return std::unexpected("prepareStorage failed");
        if (!apps::guest_request(session_, qvproto::GuestOp::assembleStorage, {{"policy", "readonly"}}))
            return std::unexpected("assembleStorage failed");
        auto mounted = apps::guest_request(session_, qvproto::GuestOp::mountExport,
                                           {{"device", "/dev/nbd0"}, {"target", served}, {"fstype", ""},
                                            {"options", "ro"}, {"exposure", "preview"}, {"access", "ro"}});
        if (!mounted) return std::unexpected(mounted.error());
        return {};
    }
};

// An agent built without the volume's driver cannot serve it: the case is skipped, not failed.
#define SERVE_READ_ONLY_OR_SKIP(source, served)                                                     \
    do {                                                                                            \
        auto mounted = serve_read_only(source, served);                                            \
        if (!mounted && mounted.error().find("is not available in this agent build") != std::string::npos) \
            GTEST_SKIP() << mounted.error();                                                        \
        ASSERT_TRUE(mounted) << mounted.error();                                                    \
    } while (false)

TEST_F(ExportOnARescue, CopiesAndVerifiesTheChosenFolder) {
    SKIP_WITHOUT_RESCUES();
    const std::string big(1'500'000, 'q');
    const auto image = make_source("files", {{"docs/big.bin", big}, {"docs/A.txt", "upper"},
                                             {"docs/a.txt", "lower"}}, 24);
    start_engine();
    const std::string served = "/run/kestrelvane/rescue/case1";
    SERVE_READ_ONLY_OR_SKIP(image.string(), served);

    const std::filesystem::path target = host_.path() / "out";
    std::filesystem::create_directories(target);
    EngineExportSource source(session_);
    std::vector<std::string> roots{served + "/docs"};
    ExportRun run = new_export_run(source, common_parent_path(roots), roots, target, {},
                                   ExportVerification::Destination, nullptr);
    NoProgress sink;
    auto summary = run_export(std::move(run), sink);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->completed);
    EXPECT_EQ(summary->copied_count, 3u);
    EXPECT_EQ(file_text(target / "docs" / "big.bin"), big);
    EXPECT_EQ(file_text(target / "docs" / "A.txt"), "upper");
    EXPECT_EQ(file_text(target / "docs" / "a (1).txt"), "lower");
    apps::stop_rescue(session_);
}

// A bad area on a disk that answers everywhere else, as photos of a card lie in a row: the copy
// reads elsewhere before it pauses, finds that the disk answers, lists the area's files or
// ranges as unreadable and copies the rest, wherever the area lies in what was chosen (its
// start, middle or end, the only files chosen, a large file's tail, the rest of the disk). Only
// a disk that answers nowhere pauses the copy.
TEST_F(ExportOnARescue, ABadAreaIsListedAndTheCopyGoesOnWhileTheDiskAnswersElsewhere) {
    SKIP_WITHOUT_RESCUES();
    constexpr std::size_t kPhoto = 290'000;
    constexpr std::uint64_t MiB = 1u << 20;
    enum class Bad { Photos, LargeMiddle, LargeTail, ToDiskEnd, Everywhere };
    struct Shape {
        std::string folder;
        std::size_t photos;
        std::size_t first_bad;  // index of the first photo in the bad area
        std::size_t bad;        // photos in the bad area
        Bad kind = Bad::Photos;
        bool chosen_bad_only = false;  // the bad photos alone are chosen
    };
    std::mt19937 random(93);
    const std::size_t random_bad = 1 + random() % 6;
    std::vector<Shape> shapes = {
        {"start", 8, 0, 3},
        {"one", 8, 2, 1},
        {"two", 8, 2, 2},
        {"three", 8, 2, 3},
        {"ten", 16, 2, 10},
        {"end", 8, 5, 3},
        {"chosen", 8, 5, 3, Bad::Photos, true},
        {"large", 2, 0, 0, Bad::LargeMiddle},
        {"tail", 0, 0, 0, Bad::LargeTail},
        {"seeded", 12, random() % (12 - random_bad + 1), random_bad},
        // Last: they fail every later place of the disk, then every place.
        {"rest", 8, 2, 6, Bad::ToDiskEnd},
        {"nowhere", 8, 0, 8, Bad::Everywhere},
    };
    const auto large = [](const Shape& shape) { return shape.kind == Bad::LargeMiddle || shape.kind == Bad::LargeTail; };
    std::vector<std::pair<std::string, std::string>> files;
    for (const Shape& shape : shapes) {
        if (large(shape))
            files.emplace_back(shape.folder + "/big.mov", seeded_bytes(8 * MiB, 7 + static_cast<std::uint32_t>(files.size())));
        for (std::size_t i = 0; i < shape.photos; ++i)
            files.emplace_back(fmt::format("{}/IMG_{:04}.JPG", shape.folder, i + 1),
                               seeded_bytes(kPhoto, static_cast<std::uint32_t>(files.size() + 11)));
    }
    // Blocks of 4 KiB: where each block of each file lies is found by its bytes.
    const auto tree = host_.path() / "trees" / "card";
    for (const auto& [name, bytes] : files) {
        std::filesystem::create_directories((tree / name).parent_path());
        std::ofstream(tree / name, std::ios::binary) << bytes;
    }
    const auto image = host_.path() / "card.img";
    const std::string made = "truncate -s 96M '" + image.string() + "' && mkfs.ext4 -q -F -b 4096 -L card -d '" +
                             tree.string() + "' '" + image.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(made.c_str()), 0) << made;
    constexpr std::size_t kBlock = 4096;
    const std::string disk = file_text(image);
    std::unordered_map<std::string_view, std::size_t> block_at;
    for (std::size_t at = 0; at + kBlock <= disk.size(); at += kBlock)
        block_at.emplace(std::string_view(disk).substr(at, kBlock), at);
    std::map<std::string, std::vector<std::size_t>> blocks;
    for (const auto& [name, bytes] : files)
        for (std::size_t offset = 0; offset < bytes.size(); offset += kBlock) {
            std::string block = bytes.substr(offset, kBlock);
            block.resize(kBlock, '\0');
            auto found = block_at.find(block);
            ASSERT_NE(found, block_at.end()) << name << " at " << offset;
            blocks[name].push_back(found->second);
        }
    vellumd::testing::FailingDiskFs failing(image.string());
    if (!failing.ok()) GTEST_SKIP() << "needs FUSE";
    start_engine();
    const std::string served = "/run/kestrelvane/rescue/card";
    SERVE_READ_ONLY_OR_SKIP(failing.file_path(), served);

    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.folder);
        const auto photo = [&](std::size_t i) { return fmt::format("{}/IMG_{:04}.JPG", shape.folder, i + 1); };
        const bool bad_photo_chosen = shape.chosen_bad_only;
        failing.clear_failures();
        EngineExportSource source(session_);
        // The folder is listed while the disk still answers, as the window listed it.
        ASSERT_TRUE(source.list_directory(served + "/" + shape.folder));
        // The wanted copy of each chosen file: zeros where the disk fails.
        std::map<std::string, std::string> wanted;
        for (const auto& [name, bytes] : files)
            if (name.starts_with(shape.folder + "/")) wanted[name] = bytes;
        if (bad_photo_chosen)
            std::erase_if(wanted, [&](const auto& entry) { return entry.first < photo(shape.first_bad); });
        // The disk's blocks of [from, to) of the file fail.
        const auto fail = [&](const std::string& name, std::size_t from, std::size_t to) {
            for (std::size_t offset = from; offset < to; offset += kBlock)
                failing.fail_range(static_cast<long long>(blocks[name][offset / kBlock]), kBlock);
        };
        if (shape.kind == Bad::Everywhere) {
            failing.fail_range(0, 1LL << 40);
        } else if (shape.kind == Bad::ToDiskEnd) {
            const std::size_t from = blocks[photo(shape.first_bad)].front();
            for (std::size_t i = 0; i < shape.photos; ++i) {
                if (i < shape.first_bad) {
                    ASSERT_LT(blocks[photo(i)].back(), from) << photo(i) << " lies past the failing part";
                } else {
                    ASSERT_GE(blocks[photo(i)].front(), from) << photo(i) << " lies before the failing part";
                    wanted[photo(i)] = std::string(kPhoto, '\0');
                }
            }
            failing.fail_range(static_cast<long long>(from), 1LL << 40);
        } else if (large(shape)) {
            const std::string name = shape.folder + "/big.mov";
            const std::size_t from = shape.kind == Bad::LargeTail ? 6 * MiB : 3 * MiB / 2;
            const std::size_t to = shape.kind == Bad::LargeTail ? 8 * MiB : 11 * MiB / 2;
            fail(name, from, to);
            wanted[name].replace(from, to - from, to - from, '\0');
        } else {
            for (std::size_t i = shape.first_bad; i < shape.first_bad + shape.bad; ++i) {
                fail(photo(i), 0, kPhoto);
                wanted[photo(i)] = std::string(kPhoto, '\0');
            }
        }

        const std::filesystem::path target = host_.path() / ("out-" + shape.folder);
        std::filesystem::create_directories(target);
        std::vector<std::string> roots{served + "/" + shape.folder};
        if (bad_photo_chosen) {
            roots.clear();
            for (std::size_t i = shape.first_bad; i < shape.first_bad + shape.bad; ++i)
                roots.push_back(served + "/" + photo(i));
        }
        NoProgress sink;
        const auto began = std::chrono::steady_clock::now();
        auto summary = run_export(new_export_run(source, common_parent_path(roots), roots, target, {},
                                                 ExportVerification::Destination, nullptr),
                                  sink);
        const auto took = std::chrono::steady_clock::now() - began;
        std::cout << "[ shape    ] " << shape.folder << ": "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
        const std::string copied_under = bad_photo_chosen ? "" : shape.folder + "/";
        const auto copy_of = [&](const std::string& name) {
            return target / (copied_under + name.substr(name.find('/') + 1));
        };
        if (shape.kind == Bad::Everywhere) {
            // Paused, to go on where the disk answers again: not at the failing spot, and no
            // file of zeros under a final name.
            ASSERT_FALSE(summary);
            ASSERT_EQ(sink.pauses.size(), 1u);
            EXPECT_GT(sink.pauses[0].source_path, served + "/" + photo(shape.first_bad + 2));
            for (std::size_t i = 0; i < shape.photos; ++i)
                EXPECT_FALSE(std::filesystem::exists(copy_of(photo(i)))) << photo(i);
            continue;
        }
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_TRUE(sink.pauses.empty());
        EXPECT_TRUE(summary->completed);
        const std::size_t bad_files = large(shape) ? 1 : shape.bad;
        EXPECT_EQ(summary->copied_with_bad_regions_count, bad_files);
        EXPECT_EQ(summary->copied_count, wanted.size() - bad_files);
        for (const auto& [name, bytes] : wanted) EXPECT_TRUE(file_text(copy_of(name)) == bytes) << name;
    }
    failing.clear_failures();
    apps::stop_rescue(session_);
}

// One failing sector of the disk under a large file: the guest cannot read the block that holds
// it, and the copy loses that block alone (not the 64 KiB piece around it), counted exactly.
TEST_F(ExportOnARescue, AFailingSectorCostsTheCopyOnlyTheBlockThatHoldsIt) {
    SKIP_WITHOUT_RESCUES();
    constexpr std::size_t kBlock = 4096;
    constexpr std::size_t kFileBlock = 258;  // past the first MiB, inside a 64 KiB piece
    const std::string bytes = seeded_bytes(3u << 20, 106);
    const auto tree = host_.path() / "trees" / "sector";
    std::filesystem::create_directories(tree);
    std::ofstream(tree / "data.bin", std::ios::binary) << bytes;
    const auto image = host_.path() / "sector.img";
    const std::string made = "truncate -s 32M '" + image.string() + "' && mkfs.ext4 -q -F -b 4096 -d '" +
                             tree.string() + "' '" + image.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(made.c_str()), 0) << made;
    // Where the file's block lies on the disk, by its bytes.
    const std::string disk = file_text(image);
    const std::size_t at = disk.find(bytes.substr(kFileBlock * kBlock, kBlock));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(at % kBlock, 0u);
    vellumd::testing::FailingDiskFs failing(image.string());
    if (!failing.ok()) GTEST_SKIP() << "needs FUSE";
    start_engine();
    const std::string served = "/run/kestrelvane/rescue/sector";
    SERVE_READ_ONLY_OR_SKIP(failing.file_path(), served);
    failing.fail_range(static_cast<long long>(at + 1024), 512);

    const std::filesystem::path target = host_.path() / "out-sector";
    std::filesystem::create_directories(target);
    EngineExportSource source(session_);
    std::vector<std::string> roots{served + "/data.bin"};
    NoProgress sink;
    auto summary = run_export(new_export_run(source, common_parent_path(roots), roots, target, {},
                                             ExportVerification::Destination, nullptr),
                              sink);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(sink.pauses.empty());
    EXPECT_EQ(summary->copied_with_bad_regions_count, 1u);
    EXPECT_EQ(summary->unreadable_bytes, kBlock);
    std::string wanted = bytes;
    wanted.replace(kFileBlock * kBlock, kBlock, kBlock, '\0');
    EXPECT_TRUE(file_text(target / "data.bin") == wanted);
    failing.clear_failures();
    apps::stop_rescue(session_);
}

}  // namespace
}  // namespace apps
