// Rescues whose roads need a kernel of the guest's own, through the real engine's pipe with the
// utility VM under QEMU on the image built from Debian's kernel: an md RAID1, an LVM logical
// volume, a LUKS2 volume, a vfat volume and an NTFS volume are assembled, unlocked and browsed
// read-only, an ext4 volume gives back a deleted file and a picture found by its signature, a
// result reaches the rescue's user through the Plan 9 share, and the sources keep their bytes.
// One rescue carries every road, so the program boots one VM for them. A drive of the disk
// engine, closed, leaves the running guest. A source that stops answering ends the requests that
// wait on it in time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "engine/core/tests/hosted/kernel_disks.hpp"
#include "failing_disk_fs.hpp"
#include "qvwin/disks/disk_claims.hpp"
#include "qvproto/engine_messages.hpp"

namespace engine::testing {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

using qvproto::GuestOp;

constexpr uid_t kUser = 65534;

// Without the package source the build leaves the image out (and says so).
std::string why_no_qemu_image() {
    if (fs::exists(KV_GUEST_IMAGE_DIR "-qemu/vmlinux") && fs::exists(KV_GUEST_IMAGE_DIR "-qemu/initrd.cpio.gz"))
        return "";
    return "the QEMU image was not built (the build could not download Debian's kernel package)";
}

std::string why_qemu_cannot_run() {
    if (auto why = why_rescues_cannot_run(); !why.empty()) return why;
    if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0)
        return "QEMU is not installed";
    if (auto why = why_no_qemu_image(); !why.empty()) return why;
    if (std::system("command -v mdadm >/dev/null && command -v lvcreate >/dev/null && "
                    "command -v cryptsetup >/dev/null && command -v mcopy >/dev/null && "
                    "command -v mkfs.vfat >/dev/null && command -v cjpeg >/dev/null && "
                    "command -v debugfs >/dev/null && command -v mkntfs >/dev/null && "
                    "command -v ntfs-3g >/dev/null") != 0)
        return "needs mdadm, lvm2, cryptsetup, mtools, dosfstools, libjpeg-turbo-progs, "
               "e2fsprogs and ntfs-3g to make the disks";
    return "";
}

#define SKIP_WITHOUT_QEMU() \
    if (auto why = why_qemu_cannot_run(); !why.empty()) GTEST_SKIP() << why

std::string base64_of(const std::string& text) {
    return qvproto::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string device_labelled(const std::map<std::string, qvproto::TextMap>& blocks,
                            const std::string& label) {
    for (const auto& [path, record] : blocks)
        if (qvproto::text_map_get(record, "id_label") == label) return path;
    return "";
}

// QEMU processes of this host root's VMs, by their command line (which names the VM's folder):
// found also when their launcher is gone.
std::vector<std::string> qemu_processes(const fs::path& host_root) {
    const std::string vm_folder = (host_root / "vm").string() + "/";
    return processes_where([&](pid_t, const std::string& command) {
        return command.starts_with("qemu-system") && command.find(vm_folder) != std::string::npos;
    });
}

// Loop devices bound to a file under the folder.
std::vector<std::string> loops_over(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string backing = file_text(entry.path() / "loop" / "backing_file");
        if (backing.starts_with(folder.string() + "/"))
            found.push_back(entry.path().filename().string());
    }
    return found;
}

class KernelRoads : public RescueEngine {
  protected:
    explicit KernelRoads(bool rescue_role = true) : RescueEngine(rescue_role) {}

    // The engine starts as the README's QEMU engine line says, word for word (the disk engine
    // without --rescue), from a folder where the line's build folder (`build` or `make run`'s
    // `build-run`) is this build's folder, as from a checkout's root.
    void start_qemu_engine(std::vector<std::string> environment = {}) {
        // Software emulation on a busy machine: the kernel and the agent take their time.
        bool wait_given = false;
        for (const auto& e : environment)
            wait_given = wait_given || e.starts_with("KESTRELVANE_TEST_GUEST_WAIT_S=");
        if (!wait_given) environment.push_back("KESTRELVANE_TEST_GUEST_WAIT_S=180");
        const ReadmeLine line = readme_qemu_engine_line();
        ASSERT_FALSE(line.program.empty()) << "README.md has no QEMU engine line";
        const std::string build_folder = line.program.substr(0, line.program.find('/'));
        ASSERT_TRUE(build_folder == "build" || build_folder == "build-run") << line.program;
        // The line's own variables come first: a variable is the first of its name in the environment.
        environment.insert(environment.begin(), line.environment.begin(), line.environment.end());
        ReadmeLine launch = line;
        if (!rescue_role_) std::erase(launch.arguments, "--rescue");
        const fs::path checkout = host_.path() / "checkout";
        fs::create_directories(checkout);
        fs::create_directory_symlink(KV_BUILD_DIR, checkout / build_folder);
        start_engine(environment, EngineLaunch{(checkout / launch.program).string(), launch.arguments, checkout.string()});
    }

    struct ReadmeLine {
        std::vector<std::string> environment;  // NAME=value words before the program
        std::string program;
        std::vector<std::string> arguments;
    };

    static ReadmeLine readme_qemu_engine_line() {
        std::istringstream readme(file_text(KV_SOURCE_DIR "/README.md"));
        for (std::string text; std::getline(readme, text);) {
            std::istringstream words(text);
            ReadmeLine line;
            for (std::string word; words >> word;) {
                if (line.program.empty() && word.find('=') != std::string::npos)
                    line.environment.push_back(word);
                else if (line.program.empty())
                    line.program = word;
                else
                    line.arguments.push_back(word);
            }
            if (line.program.ends_with("/kestrelvane-engine") &&
                std::find(line.environment.begin(), line.environment.end(), "KESTRELVANE_VM=qemu") !=
                    line.environment.end())
                return line;
        }
        return {};
    }

    // A connection made as `uid`: the engine knows a client by the user it connected as.
    qvwin::PipeConnection connect_as(uid_t uid) {
        EXPECT_EQ(::setegid(uid), 0);
        EXPECT_EQ(::seteuid(uid), 0);
        auto conn = qvwin::connect_pipe(pipe(), 10'000);
        EXPECT_EQ(::seteuid(0), 0);
        EXPECT_EQ(::setegid(0), 0);
        EXPECT_TRUE(conn) << conn.error().to_string();
        return conn ? std::move(*conn) : qvwin::PipeConnection();
    }

    std::string console_log(const std::string& rescue = "r1") const {
        return file_text(data_folder() / fmt::format("guest-console-{}.log", rescue));
    }

    // A file of the rescue's mounted volume, read whole.
    std::string read_guest_file(qvwin::PipeConnection& conn, const std::string& path) {
        auto read = ask_guest(conn, "r1", GuestOp::readFile,
                              {{"length", "65536"}, {"offset", "0"}, {"path", path}});
        EXPECT_TRUE(read.ok) << path << ": " << read.error;
        return read.guest_body();
    }

    Answer mount_read_only(qvwin::PipeConnection& conn, const std::string& device,
                           const std::string& target) {
        return ask_guest(conn, "r1", GuestOp::mountExport,
                         {{"access", "ro"},
                          {"device", device},
                          {"exposure", "preview"},
                          {"fstype", ""},
                          {"options", "ro"},
                          {"target", target}});
    }
};

TEST_F(KernelRoads, EveryKernelRoadOpensReadOnlyRecoversFilesAndAResultReachesTheUser) {
    SKIP_WITHOUT_QEMU();
    const fs::path work = host_.path() / "work";
    const fs::path images = host_.path() / "images";
    // The user's own workspace, holding one of the sources: an image the user made there.
    const fs::path workspace = host_.path() / "results" / "ws";
    fs::create_directories(work);
    fs::create_directories(images);
    fs::create_directories(workspace);
    const std::vector<fs::path> sources{images / "raid-a.img",  images / "raid-b.img",
                                        images / "lvm.img",     images / "luks.img",
                                        workspace / "vfat.img", images / "deleted.img",
                                        images / "ntfs.img"};
    ASSERT_EQ(make_raid1_members(work, sources[0], sources[1], "kvmirror", "mirrored",
                                 {{"docs/raid.txt", "kept on both disks\n"}}),
              "");
    ASSERT_EQ(make_lvm_disk(work, sources[2], "kvgroup", "kvvolume", "logical",
                            {{"lvm.txt", "in a volume\n"}}, "kvsnap"),
              "");
    ASSERT_EQ(make_luks2_disk(work, sources[3], "right horse", "sealed",
                              {{"secret.txt", "behind a passphrase\n"}}),
              "");
    ASSERT_EQ(make_vfat_disk(sources[4], "KVFAT", {{"FAT.TXT", "on a fat volume\n"}}), "");
    ASSERT_EQ(make_ntfs_disk(work, sources[6], "KVNTFS", {{"Users/ntfs.txt", "on an ntfs volume\n"}}),
              "");
    std::string gone;
    for (int i = 0; i < 400; ++i) gone += fmt::format("line {} of the deleted report\n", i);
    std::string picture = "P6\n64 48\n255\n";
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            picture += {static_cast<char>(x * 4), static_cast<char>(y * 5), '\x60'};
    std::ofstream(work / "picture.ppm", std::ios::binary) << picture;
    ASSERT_EQ(shell_output("cjpeg -quality 90 '" + (work / "picture.ppm").string() + "' > '" +
                           (work / "picture.jpg").string() + "' && echo made"),
              "made\n");
    const std::string jpeg = file_text(work / "picture.jpg");
    ASSERT_EQ(make_ext4_with_deleted_file(work, sources[5], "undeleted", {{"photo.jpg", jpeg}},
                                          {{"gone.txt", gone}}),
              "");
    // The rescue's user reads the sources and reaches the pipe.
    for (const fs::path& folder : {host_.path(), images, workspace.parent_path()})
        fs::permissions(folder, fs::perms(0755));
    ASSERT_EQ(::chown(workspace.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(sources[4].c_str(), kUser, kUser), 0);
    std::vector<std::unique_ptr<SourceUnchanged>> unchanged;
    std::string source_list;
    for (const fs::path& source : sources) {
        fs::permissions(source, fs::perms(0644));
        unchanged.push_back(std::make_unique<SourceUnchanged>(source));
        source_list += source.string() + "\n";
    }
    constexpr auto kUnlockNoteInterval = 300ms;
    start_qemu_engine({fmt::format("KESTRELVANE_TEST_UNLOCK_NOTE_MS={}", kUnlockNoteInterval.count())});

    auto app = connect_as(kUser);
    auto started = start_rescue(app, source_list, {}, workspace.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log() << console_log();
    ASSERT_FALSE(qemu_processes(host_.path()).empty()) << "the rescue's VM is not QEMU's";
    auto guest = [&](GuestOp op, const qvproto::TextMap& form) {
        return ask_guest(app, "r1", op, form);
    };

    // The md array and the volume group come up read-only from the served disks.
    ASSERT_TRUE(
        guest(GuestOp::prepareStorage, {{"lvm", "1"}, {"policy", "readonly"}, {"zfs", "0"}}).ok);
    auto assembled = guest(GuestOp::assembleStorage, {{"policy", "readonly"}});
    ASSERT_TRUE(assembled.ok) << assembled.error << "\n" << console_log();
    // The group holds a snapshot: its activation needs no snapshot monitoring.
    const std::string assembly_log = assembled.guest_form()["log"];
    EXPECT_NE(assembly_log.find("[vgchange -ay] exit=0"), std::string::npos) << assembly_log;
    // The array came up read-only: no failure is logged for making it so.
    EXPECT_EQ(assembly_log.find("failed"), std::string::npos) << assembly_log;
    EXPECT_EQ(console_log().find("failed to set readonly"), std::string::npos) << console_log();
    auto probed = guest(GuestOp::probeStorage, {});
    ASSERT_TRUE(probed.ok) << probed.error;
    auto blocks = block_records(probed.guest_body());
    const std::string raid = device_labelled(blocks, "mirrored");
    const std::string logical = device_labelled(blocks, "logical");
    const std::string fat = device_labelled(blocks, "KVFAT");
    ASSERT_FALSE(raid.empty()) << probed.guest_body() << "\n" << assembled.guest_body();
    ASSERT_FALSE(logical.empty()) << probed.guest_body() << "\n" << assembled.guest_body();
    ASSERT_FALSE(fat.empty()) << probed.guest_body();
    EXPECT_EQ(blocks[raid]["ro"], "1");
    EXPECT_EQ(blocks[logical]["ro"], "1");
    EXPECT_EQ(blocks["/dev/nbd3"]["id_type"], "crypto_LUKS") << probed.guest_body();
    // A disk served read-only is a read-only disk in the guest.
    EXPECT_EQ(blocks["/dev/nbd3"]["ro"], "1") << probed.guest_body();

    struct Road {
        std::string device;
        std::string target;
        std::string folder;
        std::string file;
        std::string contents;
    };
    const std::vector<Road> roads{
        {raid, "/run/kestrelvane/rescue/raid", "docs", "raid.txt", "kept on both disks\n"},
        {logical, "/run/kestrelvane/rescue/lvm", "", "lvm.txt", "in a volume\n"},
        {fat, "/run/kestrelvane/rescue/fat", "", "FAT.TXT", "on a fat volume\n"},
        // Debian's kernel has no ntfs3: the guest mounts NTFS through ntfs-3g.
        {"/dev/nbd6", "/run/kestrelvane/rescue/ntfs", "Users", "ntfs.txt", "on an ntfs volume\n"},
    };
    std::map<std::string, std::string> read;
    for (const Road& road : roads) {
        auto mounted = mount_read_only(app, road.device, road.target);
        ASSERT_TRUE(mounted.ok) << road.device << ": " << mounted.error << "\n" << console_log();
        const std::string folder =
            road.folder.empty() ? road.target : road.target + "/" + road.folder;
        auto listing = guest(GuestOp::listDirectory, {{"path", folder}});
        ASSERT_TRUE(listing.ok) << listing.error;
        EXPECT_NE(listing.guest_body().find(road.file), std::string::npos) << listing.guest_body();
        read[road.file] = read_guest_file(app, folder + "/" + road.file);
        EXPECT_EQ(read[road.file], road.contents);
    }

    // LUKS2: a wrong passphrase is refused with cryptsetup's own words, the right one opens it;
    // the app that watches hears at once that an unlock may take minutes, and then that it works.
    auto watcher = connect_as(kUser);
    ASSERT_EQ(ask(watcher, app_request("watch")).code, 0);
    auto refused =
        guest(GuestOp::unlockVolume, {{"device", "/dev/nbd3"}, {"key", base64_of("wrong horse")}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, 13) << refused.error;
    EXPECT_TRUE(refused.error.starts_with("cryptsetup open failed: ")) << refused.error;
    const auto unlock_began = std::chrono::steady_clock::now();
    auto unlocked =
        guest(GuestOp::unlockVolume, {{"device", "/dev/nbd3"}, {"key", base64_of("right horse")}});
    const auto unlock_took = std::chrono::steady_clock::now() - unlock_began;
    ASSERT_TRUE(unlocked.ok) << unlocked.error << "\n" << console_log();
    std::vector<std::string> notes;
    while (auto event = event_before(watcher, std::chrono::steady_clock::now() + 2s)) {
        if (qvproto::get_text_or_empty(event->value, "kind") == "rescueChanged")
            notes.push_back(qvproto::get_text_or_empty(event->value, "reason"));
    }
    const auto noted = [&](std::string_view words) {
        return std::count_if(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(words); });
    };
    // Once for each of the two unlocks.
    EXPECT_EQ(noted("unlocking /dev/nbd3: deriving its key from the passphrase may take minutes"), 2)
        << ::testing::PrintToString(notes);
    if (unlock_took >= 3 * kUnlockNoteInterval) {
        EXPECT_GE(noted("still unlocking /dev/nbd3: working for "), 1) << ::testing::PrintToString(notes);
    }
    auto opened = unlocked.guest_form();
    EXPECT_EQ(opened["message"], "unlocked");
    EXPECT_EQ(opened["type"], "luks");
    EXPECT_EQ(opened["version"], "2");
    EXPECT_EQ(opened["readonly"], "1");
    EXPECT_EQ(opened["device"], "/dev/mapper/qvcrypt_" + opened["uuid"]);
    auto luks_mounted = mount_read_only(app, opened["device"], "/run/kestrelvane/rescue/luks");
    ASSERT_TRUE(luks_mounted.ok) << luks_mounted.error;
    EXPECT_EQ(read_guest_file(app, "/run/kestrelvane/rescue/luks/secret.txt"),
              "behind a passphrase\n");

    // The guest's recovery program brings the deleted file back byte for byte, and its carve
    // finds the picture, each into a result image in the user's workspace.
    auto recover = [&](const std::string& mode, const std::string& image) {
        auto job = guest(GuestOp::startJob, {{"device", "/dev/nbd5"},
                                             {"image", "/run/kestrelvane/host-share/" + image},
                                             {"kind", "recover"},
                                             {"mode", mode},
                                             {"types", mode == "carve" ? "jpg" : ""}});
        EXPECT_TRUE(job.ok) << job.error;
        qvproto::TextMap status;
        EXPECT_TRUE(wait_until(
            [&] {
                status = guest(GuestOp::jobStatus, {}).guest_form();
                return status["state"] != "running";
            },
            120s));
        EXPECT_EQ(status["state"], "finished") << status["log_tail"];
        return status;
    };
    auto in_result = [&](const std::string& image, const std::string& request) {
        return shell_output("debugfs -R '" + request + "' '" + (workspace / image).string() +
                            "' 2>/dev/null");
    };
    recover("undelete", "undelete.img");
    EXPECT_TRUE(in_result("undelete.img", "cat /gone.txt") == gone) << "the deleted file differs";
    auto carved = recover("carve", "carve.img");
    const std::string found = in_result("carve.img", "ls /jpg");
    const auto at = found.find(".jpg");
    ASSERT_NE(at, std::string::npos) << found << carved["log_tail"];
    const auto name_start = found.rfind(' ', at) + 1;
    const std::string name = found.substr(name_start, at + 4 - name_start);
    in_result("carve.img", "dump /jpg/" + name + " " + (work / "carved.jpg").string());
    EXPECT_TRUE(file_text(work / "carved.jpg").substr(0, jpeg.size()) == jpeg)
        << "the carved picture differs: " << name;

    // A result written through the Plan 9 share is the user's on the host, with no raised rights.
    const std::string result = "found on the mirror: " + read["raid.txt"];
    auto written = ask(
        app,
        guest_request("r1", static_cast<std::uint16_t>(GuestOp::writeFile),
                      qvproto::encode_form({{"path", "/run/kestrelvane/host-share/result.txt"}}) +
                          "\n\n" + result,
                      1, ++guest_request_id_));
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.guest_number("statusCode"), 0) << written.guest_body();
    EXPECT_EQ(file_text(workspace / "result.txt"), result);
    struct stat info {};
    ASSERT_EQ(::stat((workspace / "result.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kUser);
    EXPECT_EQ(info.st_gid, kUser);
    EXPECT_EQ(info.st_mode & 07000, 0u);
    // The source in the workspace is read through the share but never written.
    auto overwritten =
        ask(app,
            guest_request("r1", static_cast<std::uint16_t>(GuestOp::writeFile),
                          qvproto::encode_form({{"path", "/run/kestrelvane/host-share/vfat.img"}}) +
                              "\n\noverwritten",
                          1, ++guest_request_id_));
    EXPECT_FALSE(overwritten.ok && overwritten.guest_number("statusCode") == 0)
        << "the guest wrote to a source";

    auto stopped = ask(app, app_request("stopRescue", {}, "r1"));
    EXPECT_TRUE(stopped.ok) << stopped.error;
    EXPECT_TRUE(no_vm_left());
    EXPECT_TRUE(wait_until([&] { return qemu_processes(host_.path()).empty(); }));
    const std::string log = engine_log();
    for (const auto& source : unchanged) source->expect_held(log);
}

// A forced assembly runs on copy-on-write overlays of its members, which no udev names: the
// array comes up from /dev/mapper/qvcow_*, reads its files, and the members keep their bytes.
TEST_F(KernelRoads, AForcedAssemblyRunsOnOverlaysOfItsMembers) {
    SKIP_WITHOUT_QEMU();
    const fs::path work = host_.path() / "work";
    const fs::path images = host_.path() / "images";
    fs::create_directories(work);
    fs::create_directories(images);
    const fs::path first = images / "raid-a.img";
    const fs::path second = images / "raid-b.img";
    ASSERT_EQ(make_raid1_members(work, first, second, "kvmirror", "mirrored", {{"docs/raid.txt", "kept on both disks\n"}}),
              "");
    SourceUnchanged first_unchanged(first);
    SourceUnchanged second_unchanged(second);
    start_qemu_engine();
    auto app = connect();
    auto started = start_rescue(app, first.string() + "\n" + second.string() + "\n");
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log() << console_log();
    auto assembled =
        ask_guest(app, "r1", GuestOp::prepareStorage, {{"force", "1"}, {"lvm", "0"}, {"policy", "readonly"}, {"zfs", "0"}});
    ASSERT_TRUE(assembled.ok) << assembled.error << "\n" << console_log();
    const std::string log = assembled.guest_form()["log"];
    EXPECT_NE(log.find("[overlay] 2 copy-on-write overlays active"), std::string::npos) << log;
    auto probed = ask_guest(app, "r1", GuestOp::probeStorage, {});
    ASSERT_TRUE(probed.ok) << probed.error;
    auto blocks = block_records(probed.guest_body());
    const std::string raid = device_labelled(blocks, "mirrored");
    ASSERT_FALSE(raid.empty()) << log << "\n" << probed.guest_body();
    auto mounted = mount_read_only(app, raid, "/run/kestrelvane/rescue/raid");
    ASSERT_TRUE(mounted.ok) << mounted.error << "\n" << console_log();
    EXPECT_EQ(read_guest_file(app, "/run/kestrelvane/rescue/raid/docs/raid.txt"), "kept on both disks\n");
    EXPECT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(no_vm_left());
    first_unchanged.expect_held(engine_log());
    second_unchanged.expect_held(engine_log());
}

// The real VM's image carries the real tools in place of the hosted VM's stand-ins, which
// answer "none found" for want of a kernel facility.
TEST(KernelRoadsImage, HoldsTheRealToolsAndNoStandIns) {
    if (std::system("command -v cpio >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs cpio";
    if (auto why = why_no_qemu_image(); !why.empty()) GTEST_SKIP() << why;
    const std::string listing =
        shell_output("lz4 -dc '" KV_GUEST_IMAGE_DIR "-qemu/initrd.cpio.gz' | cpio -t 2>/dev/null");
    ASSERT_NE(listing.find("\ninit\n"), std::string::npos) << "no image";
    EXPECT_EQ(listing.find("hosted-tools"), std::string::npos);
    for (const char* tool :
         {"usr/sbin/mdadm\n", "usr/sbin/lvm\n", "usr/sbin/cryptsetup\n", "usr/bin/vellumd\n"})
        EXPECT_NE(listing.find(tool), std::string::npos) << tool;
}

// Under QEMU a link in the share is a file the user may make themselves: any file of theirs with
// QEMU's mode attribute of a link. Their own btrfs image restored through such a link to / would
// write the guest's /etc/ld.so.preload, which every program the guest starts after would load.
TEST_F(KernelRoads, AMappedLinkInTheWorkspaceLeadsNowhere) {
    SKIP_WITHOUT_QEMU();
    if (std::system("command -v mkfs.btrfs >/dev/null") != 0) GTEST_SKIP() << "needs btrfs-progs";
    const fs::path tree = host_.path() / "tree";
    fs::create_directories(tree / "x" / "etc");
    std::ofstream(tree / "x" / "etc" / "ld.so.preload") << "/no-such-library.so\n";
    std::ofstream(tree / "kept.txt") << "restored";
    const fs::path image = host_.path() / "images" / "preload.img";
    const fs::path workspace = host_.path() / "results" / "ws";
    fs::create_directories(image.parent_path());
    fs::create_directories(workspace / "out");
    ASSERT_EQ(
        std::system(("truncate -s 128M '" + image.string() + "' && mkfs.btrfs -q -f --rootdir '" +
                     tree.string() + "' '" + image.string() + "' >/dev/null 2>&1")
                        .c_str()),
        0);
    for (const fs::path& folder : {host_.path(), image.parent_path(), workspace.parent_path()})
        fs::permissions(folder, fs::perms(0755));
    fs::permissions(image, fs::perms(0644));
    // What the user makes in their own folder: a file that QEMU shows the guest as a link to /.
    const fs::path link = workspace / "out" / "x";
    std::ofstream(link) << "/";
    const std::uint32_t link_mode = S_IFLNK | 0777;
    ASSERT_EQ(::setxattr(link.c_str(), "user.virtfs.mode", &link_mode, sizeof link_mode, 0), 0);
    for (const fs::path& mine : {workspace, workspace / "out", link})
        ASSERT_EQ(::chown(mine.c_str(), kUser, kUser), 0);
    start_qemu_engine();

    auto app = connect_as(kUser);
    auto started = start_rescue(app, image.string(), {}, workspace.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log() << console_log();
    auto run = [&](const qvproto::TextMap& job) {
        auto job_started = ask_guest(app, "r1", GuestOp::startJob, job);
        EXPECT_TRUE(job_started.ok) << job_started.error;
        qvproto::TextMap status;
        wait_until(
            [&] {
                status = ask_guest(app, "r1", GuestOp::jobStatus, {}).guest_form();
                return status["state"] != "running";
            },
            120s);
        return status;
    };
    run({{"device", "/dev/nbd0"},
         {"destination", "/run/kestrelvane/host-share/out"},
         {"kind", "btrfs_restore"}});
    EXPECT_EQ(file_text(workspace / "out" / "kept.txt"), "restored");
    // A program started after it loads nothing the image named.
    auto check = run({{"device", "/dev/nbd0"}, {"kind", "btrfs_check"}});
    EXPECT_NE(check["state"], "running");
    EXPECT_EQ(check["log_tail"].find("ld.so.preload"), std::string::npos) << check["log_tail"];
    EXPECT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(no_vm_left());
}

// The engine is killed while its rescue's VM runs: the launcher sees the engine go and ends QEMU,
// and nothing of the VM stays behind. While it ran, QEMU was no full root.
TEST_F(KernelRoads, AKilledEngineLeavesNoQemuMountOrLoopDevice) {
    SKIP_WITHOUT_QEMU();
    const auto image = make_source("killed", {{"a.txt", "a"}}, 8);
    const std::string before = sha256_of_file(image);
    start_qemu_engine();
    auto app = connect();
    auto started = start_rescue(app, image.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log() << console_log();
    ASSERT_FALSE(qemu_processes(host_.path()).empty());
    // QEMU runs under its own filter, with only what serving the shares needs of root: reading,
    // writing and searching past modes, and owning every file.
    const std::string qemu = qemu_processes(host_.path()).front();
    const std::string status = file_text("/proc/" + qemu.substr(0, qemu.find(' ')) + "/status");
    EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nCapEff:\t000000000000000e\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nCapBnd:\t000000000000000e\n"), std::string::npos) << status;

    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_for(10s));
    EXPECT_TRUE(wait_until([&] { return qemu_processes(host_.path()).empty(); }, 30s))
        << qemu_processes(host_.path()).front();
    EXPECT_TRUE(no_vm_left());
    EXPECT_EQ(file_text("/proc/self/mountinfo").find(host_.path().string()), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return loops_over(host_.path()).empty(); }))
        << loops_over(host_.path()).front();
    EXPECT_EQ(sha256_of_file(image), before);
}

// A source that stops answering under QEMU, whose own block layer reads it from the block server:
// listings that wait on it end within their bound with words saying so, and stopping the rescue
// (QEMU ended while its reads wait) is quick.
TEST_F(KernelRoads, ListingsOfASilentSourceEndInTimeAndItsRescueStopsQuickly) {
    SKIP_WITHOUT_QEMU();
    constexpr int kFolders = 24;
    constexpr auto kSilentLimit = 3s;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kFolders; ++i)
        files.emplace_back(fmt::format("d{:02}/f.bin", i), std::string(1u << 20, static_cast<char>('a' + i)));
    const auto image = make_source("silent", files, 192);
    vellumd::testing::FailingDiskFs disk(image.string());
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE";
    start_qemu_engine({fmt::format("KESTRELVANE_TEST_SILENT_DISK_MS={}",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kSilentLimit).count())});
    auto app = connect();
    auto started = start_rescue(app, disk.file_path());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log() << console_log();
    ASSERT_TRUE(prepare_read_only(app, "r1")) << console_log();
    ASSERT_TRUE(mount_read_only(app, "/dev/nbd0", "/run/kestrelvane/rescue/silent").ok) << console_log();

    // Folders whose blocks the guest read ahead answer from its cache; the others wait on the disk.
    disk.stall_for_ms(std::numeric_limits<int>::max());
    std::vector<std::future<std::pair<Answer, std::chrono::steady_clock::duration>>> listings;
    for (int i = 0; i < kFolders; ++i) {
        listings.push_back(std::async(std::launch::async, [&, i] {
            auto conn = connect();
            const auto began = std::chrono::steady_clock::now();
            auto answer = ask_guest(conn, "r1", GuestOp::listDirectory,
                                    {{"path", fmt::format("/run/kestrelvane/rescue/silent/d{:02}", i)}});
            return std::make_pair(answer, std::chrono::steady_clock::now() - began);
        }));
    }
    int cut = 0;
    for (int i = 0; i < kFolders; ++i) {
        // Emulation on a loaded machine: a generous slack beyond the bound.
        if (listings[i].wait_for(kSilentLimit + 30s) != std::future_status::ready) {
            disk.stall_for_ms(0);
            ADD_FAILURE() << "listing " << i << " outlived its bound\n" << engine_log();
        }
        const auto [answer, took] = listings[i].get();
        if (answer.ok) continue;
        ++cut;
        EXPECT_EQ(answer.code, 3305) << answer.error;
        EXPECT_TRUE(answer.error.starts_with("the disk does not answer: ")) << answer.error;
        EXPECT_GE(took, kSilentLimit) << answer.error;
    }
    EXPECT_GT(cut, 0) << "no listing waited on the disk";

    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << engine_log();
    disk.stall_for_ms(0);
    EXPECT_TRUE(wait_until([&] { return qemu_processes(host_.path()).empty(); }, 30s));
    EXPECT_TRUE(no_vm_left());
}

// QEMU itself stopped, its disk idle: a ping, a status, a listing and a read of the rescue are each
// answered 3305 within their bound with words naming the rescue VM, and as before once QEMU goes on.
TEST_F(KernelRoads, RequestsToAStoppedQemuEndWithinTheirBound) {
    SKIP_WITHOUT_QEMU();
    constexpr auto kBound = 3s;
    const auto image = make_source("frozen", {{"d/f.txt", "frozen\n"}}, 16);
    start_qemu_engine({fmt::format("KESTRELVANE_TEST_SILENT_DISK_MS={}",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kBound).count())});
    auto app = connect();
    auto started = start_rescue(app, image.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log() << console_log();
    ASSERT_TRUE(prepare_read_only(app, "r1")) << console_log();
    ASSERT_TRUE(mount_read_only(app, "/dev/nbd0", "/run/kestrelvane/rescue/frozen").ok) << console_log();
    std::vector<pid_t> qemus;
    for (const auto& line : qemu_processes(host_.path())) qemus.push_back(std::stoi(line));
    ASSERT_FALSE(qemus.empty());
    struct GoesOn {
        std::vector<pid_t>& pids;
        ~GoesOn() {
            for (pid_t pid : pids) ::kill(pid, SIGCONT);
        }
    } goes_on{qemus};
    for (pid_t pid : qemus) ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    const std::vector<std::pair<GuestOp, qvproto::TextMap>> rows = {
        {GuestOp::ping, {}},
        {GuestOp::status, {}},
        {GuestOp::listDirectory, {{"path", "/run/kestrelvane/rescue/frozen/d"}}},
        {GuestOp::readFile, {{"length", "7"}, {"path", "/run/kestrelvane/rescue/frozen/d/f.txt"}, {"timeout_ms", "1000"}}},
    };
    std::vector<std::future<std::pair<Answer, std::chrono::steady_clock::duration>>> asked;
    for (const auto& [op, form] : rows) {
        asked.push_back(std::async(std::launch::async, [&, op, form] {
            auto conn = connect();
            const auto began = std::chrono::steady_clock::now();
            auto answer = ask_guest(conn, "r1", op, form);
            return std::make_pair(answer, std::chrono::steady_clock::now() - began);
        }));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (asked[i].wait_for(kBound + 5s + 5s + 30s) != std::future_status::ready) {
            for (pid_t pid : qemus) ::kill(pid, SIGCONT);
            ADD_FAILURE() << qvproto::guest_op_name(static_cast<std::uint16_t>(rows[i].first)) << " outlived its bound";
        }
        const auto [answer, took] = asked[i].get();
        std::printf("%s: %lld after %lld ms: %s\n",
                    std::string(qvproto::guest_op_name(static_cast<std::uint16_t>(rows[i].first))).c_str(),
                    static_cast<long long>(answer.code),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    answer.error.c_str());
        EXPECT_EQ(answer.code, 3305) << answer.error;
        EXPECT_TRUE(answer.error.starts_with("the rescue VM does not answer: ")) << answer.error;
    }
    for (pid_t pid : qemus) ::kill(pid, SIGCONT);
    EXPECT_TRUE(wait_until([&] { return ask_guest(app, "r1", GuestOp::ping, {}).ok; }, 30s)) << console_log();
    EXPECT_EQ(read_guest_file(app, "/run/kestrelvane/rescue/frozen/d/f.txt"), "frozen\n");
    EXPECT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(wait_until([&] { return qemu_processes(host_.path()).empty(); }, 30s));
}

// The disk engine's drives under QEMU: each is a disk QEMU's block layer serves the guest.
class KernelRoadsDrives : public KernelRoads {
  protected:
    KernelRoadsDrives() : KernelRoads(false) {}

    static inline const AppIdentity kDiskApp{"com.kestrelvane.disks", "Disks", "disk"};

    static std::string drive_text(const Answer& a, std::string_view key) {
        const auto* record = qvproto::object_get(a.value, "drive");
        return record != nullptr ? qvproto::get_text_or_empty(*record, key) : std::string();
    }

    Answer ask_drive(qvwin::PipeConnection& conn, const std::string& id, GuestOp op,
                     const qvproto::TextMap& form) {
        return ask(conn,
                   guest_request(id, static_cast<std::uint16_t>(op), qvproto::encode_form(form), 1,
                                 ++guest_request_id_, kDiskApp));
    }
};

// A closed drive's disk leaves the running guest at once, so the same disk opens again on the
// same port and reads as before.
TEST_F(KernelRoadsDrives, AClosedDriveLeavesTheGuestAndItsDiskOpensAgain) {
    SKIP_WITHOUT_QEMU();
    const auto image = make_source("again", {{"a.txt", "read twice\n"}}, 8);
    SourceUnchanged unchanged(image);
    start_qemu_engine();
    auto app = connect();
    auto open_and_read = [&](const std::string& round) {
        auto opened = ask(app, app_request("openDrive", kDiskApp, image.string()));
        EXPECT_TRUE(opened.ok) << round << ": " << opened.error << "\n"
                               << engine_log() << file_text(data_folder() / "guest-console.log");
        const std::string id = drive_text(opened, "id");
        auto read = ask_drive(app, id, GuestOp::readFile,
                              {{"length", "100"},
                               {"offset", "0"},
                               {"path", drive_text(opened, "guestPath") + "/a.txt"}});
        EXPECT_EQ(read.guest_body(), "read twice\n") << round << ": " << read.error;
        // The guest holds one disk: an earlier one that stayed would show under its own name.
        auto probed = ask_drive(app, id, GuestOp::probeStorage, {});
        EXPECT_TRUE(probed.ok) << probed.error;
        for (const auto& [path, record] : block_records(probed.guest_body()))
            EXPECT_FALSE(path.starts_with("/dev/vd")) << round << ": " << probed.guest_body();
        return id;
    };
    const std::string first = open_and_read("first");
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(qemu_processes(host_.path()).empty()) << "the drives' VM is not QEMU's";

    const auto closing = std::chrono::steady_clock::now();
    auto closed = ask(app, app_request("closeDrive", kDiskApp, first));
    const auto took = std::chrono::steady_clock::now() - closing;
    ASSERT_TRUE(closed.ok) << closed.error;
    // Waiting out the unplug (10 s) would mean the guest never let the disk go.
    EXPECT_LT(took, 5s) << engine_log();
    EXPECT_EQ(engine_log().find("disconnecting"), std::string::npos) << engine_log();

    open_and_read("again");
    // Both times on the first port: the second disk takes the name the first one had in QEMU.
    const std::string log = engine_log();
    const std::string port = "(nbd port 10809,";
    const auto at = log.find(port);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(port, at + 1), std::string::npos) << log;
    unchanged.expect_held(engine_log());
}

// An encrypted volume opened as a drive stays a drive, unmounted, saying it is encrypted; unlocked
// in the guest and remounted with the unlocked device it is a letter with every file equal.
TEST_F(KernelRoadsDrives, AnEncryptedVolumeIsUnlockedAndRemountedAsALetter) {
    SKIP_WITHOUT_QEMU();
    const DiskFiles files{{"secret.txt", "behind a passphrase\n"}, {"deep/er.bin", std::string(70'000, 'e')}};
    start_qemu_engine();
    auto app = connect();
    const fs::path letter = host_.path() / "drives" / "D";
    for (const int version : {1, 2}) {
        SCOPED_TRACE(fmt::format("LUKS{}", version));
        const fs::path image = host_.path() / fmt::format("luks{}.img", version);
        ASSERT_EQ(make_luks2_disk(host_.path(), image, "right horse", "sealed", files, version), "");
        auto opened = ask(app, app_request("openDrive", kDiskApp, image.string()));
        ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
        const std::string id = drive_text(opened, "id");
        EXPECT_EQ(drive_text(opened, "state"), "unmounted");
        EXPECT_TRUE(drive_text(opened, "detail").starts_with("the volume is encrypted: "))
            << drive_text(opened, "detail");
        EXPECT_EQ(drive_text(opened, "finderPath"), "");
        auto unlocked = ask_drive(app, id, GuestOp::unlockVolume,
                                  {{"device", drive_text(opened, "guestDevice")}, {"key", base64_of("right horse")}});
        ASSERT_TRUE(unlocked.ok) << unlocked.error << "\n" << console_log();
        auto form = unlocked.guest_form();
        EXPECT_EQ(form["version"], std::to_string(version));
        auto remounted = ask(app, app_request("remountDrive", kDiskApp, id, {{"device", form["device"]}}));
        ASSERT_TRUE(remounted.ok) << remounted.error << "\n" << engine_log();
        EXPECT_EQ(drive_text(remounted, "state"), "mounted");
        ASSERT_EQ(drive_text(remounted, "finderPath"), "D:\\");
        EXPECT_EQ(files_under(letter), files_of(files));
        ASSERT_TRUE(ask(app, app_request("closeDrive", kDiskApp, id)).ok) << engine_log();
        EXPECT_TRUE(qvwin::read_claim(qvwin::claim_id(image.string())).empty());
    }
}

// An NTFS volume is a letter read-only and writable, as every other file system: every file reads
// the same through it, a writable letter's write reaches the image, a read-only one's disk keeps
// its bytes. A disk the guest cannot mount is answered with the guest's code, and no drive stays.
TEST_F(KernelRoadsDrives, AnNtfsVolumeIsALetterReadOnlyAndWritable) {
    SKIP_WITHOUT_QEMU();
    if (std::system("command -v ntfscat >/dev/null") != 0) GTEST_SKIP() << "needs ntfscat to read the disk";
    const DiskFiles files{{"Users/kv/report.txt", std::string(5000, 'r') + "\n"}, {"readme.txt", "on ntfs\n"}};
    start_qemu_engine();
    auto app = connect();
    const fs::path letter = host_.path() / "drives" / "D";
    struct Row {
        std::string what;
        std::vector<std::pair<std::string, std::string>> arguments;
    };
    for (const Row& row : {Row{"read-only", {}}, Row{"writable", {{"writable", "1"}}}}) {
        SCOPED_TRACE(row.what);
        const fs::path image = host_.path() / (row.what + ".img");
        ASSERT_EQ(make_ntfs_disk(host_.path(), image, "KVNTFS", files), "");
        SourceUnchanged unchanged(image);
        auto opened = ask(app, app_request("openDrive", kDiskApp, image.string(), row.arguments));
        ASSERT_TRUE(opened.ok) << opened.error << "\n"
                               << engine_log() << file_text(data_folder() / "guest-console.log");
        const std::string id = drive_text(opened, "id");
        EXPECT_EQ(drive_text(opened, "state"), "mounted");
        EXPECT_TRUE(drive_text(opened, "fileSystem").starts_with("ntfs")) << drive_text(opened, "fileSystem");
        EXPECT_EQ(drive_text(opened, "label"), "KVNTFS");
        EXPECT_EQ(drive_text(opened, "readonlyReason"), "") << file_text(data_folder() / "guest-console.log");
        ASSERT_EQ(drive_text(opened, "finderPath"), "D:\\");
        EXPECT_EQ(files_under(letter), files_of(files));
        const bool writable = !row.arguments.empty();
        if (writable) {
            std::ofstream(letter / "Users" / "new.txt", std::ios::binary) << "through the letter";
            EXPECT_EQ(file_text(letter / "Users" / "new.txt"), "through the letter");
        }
        ASSERT_TRUE(ask(app, app_request("closeDrive", kDiskApp, id)).ok);
        if (writable) {
            EXPECT_EQ(shell_output("ntfscat '" + image.string() + "' Users/new.txt 2>&1"), "through the letter");
        } else {
            unchanged.expect_held(engine_log());
        }
    }
    // The guest's probe left no map holding a disk.
    EXPECT_EQ(file_text(data_folder() / "guest-console.log").find("still holds its drive"), std::string::npos);

    const fs::path blank = host_.path() / "blank.img";
    std::ofstream(blank, std::ios::binary) << std::string(8 << 20, '\0');
    auto refused = ask(app, app_request("openDrive", kDiskApp, blank.string(), {{"writable", "1"}}));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, 124) << refused.error;  // EMEDIUMTYPE in the guest
    EXPECT_TRUE(refused.error.starts_with("no mountable filesystem found on ")) << refused.error;
    EXPECT_TRUE(listed(ask(app, app_request("listDrives", kDiskApp)), "drives").empty());
    EXPECT_TRUE(qvwin::read_claim(qvwin::claim_id(blank.string())).empty());
}

// A start that fails, before QEMU runs or while the guest is still coming up, unwinds: no QEMU,
// no VM folder, no claim, and the app gets the failing step's text.
struct FailedStart {
    std::string what;
    std::vector<std::string> environment;
    std::string error_start;
};

void PrintTo(const FailedStart& c, std::ostream* out) {
    *out << c.what;
}

class KernelRoadsStartFailing : public KernelRoads,
                                public ::testing::WithParamInterface<FailedStart> {};

TEST_P(KernelRoadsStartFailing, Unwinds) {
    SKIP_WITHOUT_QEMU();
    const auto image = make_source("unwound", {{"a.txt", "a"}}, 8);
    const std::string before = sha256_of_file(image);
    start_qemu_engine(GetParam().environment);
    auto app = connect();
    auto failed = start_rescue(app, image.string());
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.code, status_number(StatusCode::Unavailable));
    EXPECT_TRUE(failed.error.starts_with(GetParam().error_start)) << failed.error << "\n"
                                                                  << engine_log();
    EXPECT_TRUE(qemu_processes(host_.path()).empty());
    EXPECT_TRUE(no_vm_left());
    EXPECT_TRUE(qvwin::read_claim(qvwin::claim_id(image.string())).empty());
    EXPECT_TRUE(loops_over(host_.path()).empty());
    EXPECT_EQ(sha256_of_file(image), before);
}

INSTANTIATE_TEST_SUITE_P(
    KernelRoads, KernelRoadsStartFailing,
    ::testing::Values(FailedStart{"QemuCannotRun",
                                  {"KESTRELVANE_QEMU=/nonexistent/qemu-system-x86_64"},
                                  "HcsStartComputeSystem failed"},
                      FailedStart{"GuestNeverAnswers",
                                  {"KESTRELVANE_TEST_GUEST_WAIT_S=1"},
                                  "LinuxVellum did not answer: "}),
    [](const auto& param_info) { return param_info.param.what; });

}  // namespace
}  // namespace engine::testing
