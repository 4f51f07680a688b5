// The road to a read-only opening on the real rescue engine, hosted VM and guest agent: a disk
// listed by the engine is selected and opened read-only; its volumes are mounted with the
// tolerant attempts; disks that cannot be opened say why; the source is never written.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/common/text/display_format.hpp"
#include "apps/recovery/worker/tests/hosted/worker_on_engine.hpp"

namespace apps::testing {
namespace {

namespace fs = std::filesystem;
using engine::testing::shell_output;
using engine::testing::SourceUnchanged;

constexpr std::uint64_t kMiB = 1048576;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string text_of(const QString& text) { return text.toStdString(); }

// The kinds the worker posted from `mark` on, with the payload that tells them apart; the idle
// disk listing that may slip in between commands is left out.
std::vector<std::string> road(const UpdateLog& log, std::size_t mark) {
    std::vector<std::string> out;
    bool after_idle_listing = false;
    for (const auto& update : log.since(mark)) {
        std::string line(update_name(update));
        if (line == "show_engine_ready") {
            after_idle_listing = true;
            continue;
        }
        if (after_idle_listing && line == "show_disk_list") {
            after_idle_listing = false;
            continue;
        }
        after_idle_listing = false;
        if (const auto* e = std::get_if<update::ShowError>(&update)) line += ": " + text_of(e->message);
        if (const auto* h = std::get_if<update::ShowResultHeader>(&update)) line += ": " + text_of(h->title);
        if (const auto* t = std::get_if<update::ShowStatusText>(&update)) line += ": " + text_of(t->text);
        if (const auto* d = std::get_if<update::ShowDiskList>(&update))
            line += d->session_active ? ": in a rescue" : ": no rescue";
        if (const auto* l = std::get_if<update::ShowListing>(&update)) {
            std::vector<std::string> names;
            for (const auto& row : l->files) names.push_back(text_of(row.name));
            line += fmt::format(": {} [{}]", text_of(l->message), fmt::join(names, ", "));
        }
        out.push_back(std::move(line));
    }
    return out;
}

class OpeningOnEngine : public WorkerOnEngine {
  protected:
    // Every command sent before has been carried out once this returns.
    void settle() {
        const auto mark = updates_.mark();
        send(command::DismissError{});
        ASSERT_TRUE(updates_.wait_for<update::ClearError>(mark, {}, 120s)) << updates_.names_text(mark) << "\n" << engine_log();
    }
    // The road of one command, up to the end of its handling.
    std::vector<std::string> road_of(WorkerCommand command) {
        const auto mark = updates_.mark();
        send(std::move(command));
        settle();
        auto seen = road(updates_, mark);
        if (!seen.empty() && seen.back() == "clear_error") seen.pop_back();
        return seen;
    }
    // The engine lists `image` as disk 1; it is selected and results go to a folder of the host.
    void select_test_disk(const fs::path& image) {
        fs::create_directories(results_);
        answers_.folder = results_.string();
        const auto mark = updates_.mark();
        start_worker();
        plug_disk(1, image);
        let_disks_refresh();
        ASSERT_TRUE(updates_.wait_for<update::ShowDiskList>(
            mark, [](const update::ShowDiskList& d) { return d.disks.size() == 1; }))
            << engine_log();
        send(command::ChooseWorkspace{});
        send(command::SelectDisk{0});
        settle();
    }

    // An image of `mib` MiB made by `mkfs`, a command with {image} and, for a file system filled
    // from a folder laid out by make_source, {tree}.
    fs::path make_volume(const std::string& name, int mib, const std::string& mkfs) {
        const fs::path image = host_.path() / "images" / (name + ".img");
        fs::create_directories(image.parent_path());
        EXPECT_EQ(run(fmt::format("truncate -s {}M '{}'", mib, image.string())), 0);
        EXPECT_EQ(run(fmt::format(fmt::runtime(mkfs), fmt::arg("image", image.string()),
                                  fmt::arg("tree", (host_.path() / "trees" / name).string()))),
                  0)
            << mkfs;
        return image;
    }
    // An MBR disk holding the volumes one after the other from 1 MiB on. The table is written
    // here: the partitioning tools sync every file system of the machine.
    fs::path make_disk(const std::string& name, const std::vector<fs::path>& volumes) {
        const fs::path disk = host_.path() / "images" / (name + ".img");
        std::array<char, 512> mbr{};
        auto put32 = [&](std::size_t at, std::uint64_t value) {
            for (int i = 0; i < 4; ++i) mbr[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
        };
        put32(440, 0x4b565744);  // disk identifier
        std::uint64_t at = kMiB;
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            const std::size_t entry = 446 + 16 * i;
            mbr[entry + 4] = static_cast<char>(0x83);
            put32(entry + 8, at / 512);
            put32(entry + 12, fs::file_size(volumes[i]) / 512);
            at += fs::file_size(volumes[i]);
        }
        mbr[510] = static_cast<char>(0x55);
        mbr[511] = static_cast<char>(0xaa);
        EXPECT_EQ(run(fmt::format("truncate -s {} '{}'", at + kMiB, disk.string())), 0);
        std::fstream(disk, std::ios::in | std::ios::out | std::ios::binary).write(mbr.data(), mbr.size());
        at = kMiB;
        for (const auto& volume : volumes) {
            EXPECT_EQ(run(fmt::format("dd if='{}' of='{}' bs=1M seek={} conv=notrunc,sparse status=none",
                                      volume.string(), disk.string(), at / kMiB)),
                      0);
            at += fs::file_size(volume);
        }
        return disk;
    }
    // A btrfs volume whose checksum tree cannot be read: only the mount that ignores bad roots
    // gets through.
    fs::path make_damaged_btrfs(const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& files) {
        make_source(name, files);  // lays out the folder the btrfs is made from
        const fs::path image = make_volume(name, 128, "mkfs.btrfs -q -f -L " + name +
                                                          " -m single -d single --rootdir '{tree}' '{image}'");
        const std::string roots = shell_output("btrfs inspect-internal dump-tree -t root '" + image.string() + "'");
        const auto csum = roots.find("CSUM_TREE ROOT_ITEM");
        const auto bytenr = roots.find("bytenr ", csum);
        EXPECT_NE(bytenr, std::string::npos) << roots;
        const std::string logical = roots.substr(bytenr + 7, roots.find(' ', bytenr + 7) - bytenr - 7);
        const std::string mapped = shell_output("btrfs-map-logical -l " + logical + " '" + image.string() + "'");
        const auto physical = mapped.find("physical ");
        EXPECT_NE(physical, std::string::npos) << mapped;
        const std::uint64_t offset = std::stoull(mapped.substr(physical + 9));
        EXPECT_EQ(run(fmt::format("printf XXXXXXXX | dd of='{}' bs=1 seek={} conv=notrunc status=none",
                                  image.string(), offset + 200)),
                  0);
        return image;
    }

    fs::path results_ = host_.path() / "results";
};

TEST_F(OpeningOnEngine, ASelectedDiskOpensReadOnlyVolumeByVolume) {
    SKIP_WITHOUT_RESCUES();
    const fs::path alpha = make_source("alpha", {{"notes/a.txt", "alpha"}, {"top.txt", "top"}});
    const fs::path gamma = make_damaged_btrfs("gamma", {{"docs/g.txt", "gamma"}, {"keep.txt", "kept"}});
    const fs::path disk = make_disk("two-volumes", {alpha, gamma});
    SourceUnchanged unchanged(disk);
    start_engine();
    select_test_disk(disk);

    const std::string alpha_text = "alpha · Ext4 · " + format_size(16 * kMiB);
    const std::string gamma_text = "gamma · Btrfs · " + format_size(128 * kMiB);
    const auto started = road_of(command::Start{3, {}});
    // The volumes come in the guest's probe order.
    const auto lists = updates_.all_of<update::ShowListing>();
    ASSERT_FALSE(lists.empty()) << engine_log();
    std::vector<std::string> rows;
    for (const auto& row : lists.back().files) rows.push_back(text_of(row.name));
    const auto row_of = [&](const std::string& text) {
        return static_cast<std::size_t>(std::find(rows.begin(), rows.end(), text) - rows.begin());
    };
    const std::size_t alpha_row = row_of(alpha_text);
    const std::size_t gamma_row = row_of(gamma_text);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_LT(alpha_row, 2u);
    ASSERT_LT(gamma_row, 2u);
    const std::string volumes =
        fmt::format("这块盘上有 2 个卷。双击打开浏览（只读）。 [{}]", fmt::join(rows, ", "));
    // The volume list's header names the disk.
    ASSERT_FALSE(lists.back().crumbs.isEmpty());
    const std::string disk_header = "show_result_header: " + text_of(lists.back().crumbs.front());
    EXPECT_EQ(started,
              (std::vector<std::string>{"begin_busy", "show_volume_list_ready", disk_header,
                                        "clear_found_items", "show_sort_state",
                                        "show_listing: " + volumes, "show_disk_list: in a rescue"}))
        << engine_log();

    EXPECT_EQ(road_of(command::OpenEntry{alpha_row}),
              (std::vector<std::string>{"clear_status_line", "show_result_header: " + alpha_text,
                                        "show_sort_state",
                                        "show_listing: 已只读打开 " + alpha_text + "。 [notes, top.txt]"}));
    auto header = updates_.all_of<update::ShowResultHeader>().back();
    EXPECT_FALSE(header.source.isEmpty());

    // Back to the list: the open volume is let go.
    EXPECT_EQ(
        road_of(command::GoCrumb{0}),
        (std::vector<std::string>{"show_status_text: 只读打开", disk_header, "clear_found_items",
                                  "show_sort_state", "show_listing: " + volumes}));
    EXPECT_NE(app_log().find("unmountExport [(\"target\", \"/run/kestrelvane/rescue/nbd0p"), std::string::npos)
        << app_log();

    EXPECT_EQ(road_of(command::OpenEntry{gamma_row}),
              (std::vector<std::string>{
                  "clear_status_line", "show_result_header: " + gamma_text, "show_sort_state",
                  "show_listing: 已用容错方式只读打开 " + gamma_text + "（rescue-all）：看到的内容可能不完整。 [docs, keep.txt]"}));
    EXPECT_EQ(road_of(command::OpenEntry{0}), (std::vector<std::string>{"show_sort_state", "show_listing:  [g.txt]"}));
    EXPECT_EQ(app_log().find("did not mount"), std::string::npos);

    road_of(command::EndSession{});
    ASSERT_TRUE(no_vm_left());
    unchanged.expect_held(engine_log());
}

// A disk the opening gives up on; each is a case of its own, with its own rescue.
struct UnopenableDisk {
    std::string name;
    int mib;
    std::string mkfs;  // make_volume's command
    bool has_volume;   // a volume is found, and its mount attempts fail
};

void PrintTo(const UnopenableDisk& disk, std::ostream* out) { *out << disk.name; }

class DiskThatCannotBeOpened : public OpeningOnEngine, public ::testing::WithParamInterface<UnopenableDisk> {};

TEST_P(DiskThatCannotBeOpened, SaysWhy) {
    SKIP_WITHOUT_RESCUES();
    const UnopenableDisk& disk = GetParam();
    const fs::path image = make_volume(disk.name, disk.mib, disk.mkfs);
    SourceUnchanged unchanged(image);
    start_engine();
    select_test_disk(image);

    const std::string error =
        disk.has_volume
            ? disk.name + " · Ext4 · " + format_size(disk.mib * kMiB) +
                  " 打不开（文件系统可能已损坏）。可以试试“深度扫描”，它按文件类型找回。"
            : "这块盘上没有认得出的文件系统（可能已格式化、已损坏或已加密）。可以试试“深度扫描”，它按文件类型找回。";
    auto seen = road_of(command::Start{3, {}});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "show_error: " + error) << engine_log();
    road_of(command::EndSession{});
    ASSERT_TRUE(no_vm_left());
    unchanged.expect_held(engine_log());

    // The attempt is logged with its failure: every mount tried, or the disk's own error.
    const std::string log = app_log();
    if (disk.has_volume) {
        const auto line = log.find("/dev/nbd0 did not mount: [plain] ");
        ASSERT_NE(line, std::string::npos) << log;
        EXPECT_NE(log.find(" | [norecovery] ", line), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find("error: " + error), std::string::npos) << log;
        EXPECT_EQ(log.find("did not mount"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    OpeningOnEngine, DiskThatCannotBeOpened,
    ::testing::Values(
        // ext4 by its signature, but with a block size no mount accepts.
        UnopenableDisk{"broken", 16,
                       "mkfs.ext4 -q -F -L broken '{image}' && "
                       "printf '\\100\\0\\0\\0' | dd of='{image}' bs=1 seek=1048 conv=notrunc status=none",
                       true},
        UnopenableDisk{"blank", 16, "true", false},
        UnopenableDisk{"locked", 20,
                       "printf secret | cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 "
                       "--pbkdf-force-iterations 1000 --key-file=- '{image}'",
                       false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(OpeningOnEngine, APreviousResultOpensInItsOwnRescueAndAgainInThatRescue) {
    SKIP_WITHOUT_RESCUES();
    const fs::path found = make_source("found", {{"recovered/a.jpg", "jpeg"}});
    const fs::path folder = results_ / "Kestrelvane Recovery";
    fs::create_directories(folder);
    const fs::path result = folder / "My-Disk-undelete-20261213T101010.img";
    fs::copy_file(found, result);
    SourceUnchanged unchanged(result);
    start_engine();
    answers_.folder = results_.string();
    start_worker();
    send(command::ChooseWorkspace{});
    settle();

    // The first opening after a start brings up a rescue on the result's image and opens it as a
    // result, titled and counted as such, never as the volume inside the image.
    const std::string title = "从 My-Disk 找回的删除文件";
    auto road = road_of(command::SelectResult{0});
    ASSERT_FALSE(road.empty()) << engine_log();
    // The listing's line begins with the time the scan took.
    const std::string last = road.back();
    road.pop_back();
    EXPECT_EQ(road, (std::vector<std::string>{"begin_busy", "show_disk_list: no rescue",
                                              "show_result_header: " + title, "show_status_line",
                                              "show_found_items", "show_sort_state"}))
        << engine_log();
    EXPECT_TRUE(last.starts_with("show_listing: ") && last.ends_with("找到 1 个文件。 [recovered]")) << last;
    EXPECT_TRUE(text_of(updates_.all_of<update::ShowResultHeader>().back().file_count).starts_with("1 · "));
    auto listed = updates_.all_of<update::ShowListing>();
    ASSERT_FALSE(listed.empty());
    ASSERT_FALSE(listed.back().crumbs.isEmpty());
    EXPECT_EQ(text_of(listed.back().crumbs.front()), title);

    EXPECT_EQ(text_of(updates_.all_of<update::ShowResultHeader>().back().source), "My-Disk");

    // The rescue already shares the results folder: the image opens as a result in it, with no
    // question on leaving the result before.
    road_of(command::SelectResult{0});
    auto header = updates_.all_of<update::ShowResultHeader>().back();
    EXPECT_EQ(text_of(header.title), title) << updates_.names_text();
    EXPECT_EQ(text_of(header.source), "My-Disk");
    EXPECT_TRUE(text_of(header.file_count).starts_with("1 · ")) << text_of(header.file_count);

    road_of(command::EndSession{});
    ASSERT_TRUE(no_vm_left());
    unchanged.expect_held(engine_log());
}

}  // namespace
}  // namespace apps::testing
