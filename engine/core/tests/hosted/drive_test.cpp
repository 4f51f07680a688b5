// Drives on the real road: the disk engine claims a test disk, takes it, serves it into the
// shared hosted VM and has the real guest agent mount it; the app's steps over the pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "engine/core/tests/hosted/gated_folder.hpp"
#include "engine/core/tests/hosted/kernel_disks.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "failing_disk_fs.hpp"
#include "guest/agent/tests/guest_holder.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/disks/disk_claims.hpp"
#include "qvproto/engine_messages.hpp"

namespace engine::testing {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

constexpr auto kWriteFile = static_cast<std::uint16_t>(qvproto::GuestOp::writeFile);

const AppIdentity kDiskApp{"com.kestrelvane.disks", "Disks", "disk"};
const AppIdentity kOtherDiskApp{"com.kestrelvane.other", "Other", "disk"};

std::string drive_text(const Answer& a, std::string_view key) {
    const auto* record = qvproto::object_get(a.value, "drive");
    return record != nullptr ? qvproto::get_text_or_empty(*record, key) : std::string();
}

// "id state" of each drive a reply lists.
std::vector<std::string> listed_names(const Answer& a) {
    std::vector<std::string> out;
    const auto* drives = qvproto::object_get(a.value, "drives");
    if (drives == nullptr || drives->as_array() == nullptr) return out;
    for (const auto& d : *drives->as_array())
        out.push_back(qvproto::get_text_or_empty(d, "id") + " " + qvproto::get_text_or_empty(d, "state"));
    return out;
}

bool drive_claimed(const fs::path& image) { return !qvwin::read_claim(qvwin::claim_id(image.string())).empty(); }

// A file of an ext4 image, read without mounting it.
std::string file_in_image(const fs::path& image, const std::string& path) {
    return shell_output("debugfs -R 'cat " + path + "' '" + image.string() + "' 2>/dev/null");
}

std::string write_body(const std::string& path, const std::string& payload) {
    return qvproto::encode_form({{"path", path}}) + "\n\n" + payload;
}

class Drives : public RescueEngine {
protected:
    Drives() : RescueEngine(false) {}

    Answer open_drive(qvwin::PipeConnection& conn, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& arguments = {},
                      const AppIdentity& app = kDiskApp) {
        return ask(conn, app_request("openDrive", app, path, arguments));
    }
    Answer on_drive(qvwin::PipeConnection& conn, std::string_view operation, const std::string& id,
                    const std::vector<std::pair<std::string, std::string>>& arguments = {}) {
        return ask(conn, app_request(operation, kDiskApp, id, arguments));
    }

    // The request sent as another OS user (nobody) over a connection of its own: its reply's
    // code, and the drives its listDrives shows.
    std::pair<std::int64_t, std::size_t> as_other_user(const qvproto::JsonValue& request) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return {-1, 0};
        pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            auto conn = qvwin::connect_pipe(pipe(), 5000);
            if (!conn) ::_exit(3);
            auto reply = answer_of(call(*conn, request));
            auto list = answer_of(call(*conn, app_request("listDrives", kDiskApp)));
            const std::string text = fmt::format("{} {}", reply.code, listed_names(list).size());
            if (::write(pipe_fds[1], text.data(), text.size()) < 0) ::_exit(4);
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        char buffer[64] = {};
        auto got = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
        ::close(pipe_fds[0]);
        ::waitpid(child, nullptr, 0);
        long long code = -1;
        std::size_t count = 0;
        if (got <= 0 || std::sscanf(buffer, "%lld %zu", &code, &count) != 2) return {-1, 0};
        return {code, count};
    }
};

TEST_F(Drives, AWritableDriveMountsRemountsUnmountsAndEjectsAndItsWritesReachTheImage) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("data", {{"a.txt", "a"}}, 8);
    start_engine({"KESTRELVANE_TEST_VM_IDLE_S=1"});
    auto watcher = connect();
    ASSERT_EQ(ask(watcher, app_request("watch", kDiskApp)).code, 0);
    auto app = connect();

    auto opened = open_drive(app, image.string(), {{"writable", "1"}});
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log() << file_text(data_folder() / "guest-console.log");
    EXPECT_EQ(drive_text(opened, "id"), "d1");
    EXPECT_EQ(drive_text(opened, "state"), "mounted");
    EXPECT_EQ(drive_text(opened, "fileSystem"), "ext4");
    EXPECT_EQ(drive_text(opened, "label"), "data");
    EXPECT_FALSE(drive_text(opened, "guestDevice").empty());
    const std::string guest_path = drive_text(opened, "guestPath");
    ASSERT_FALSE(guest_path.empty());
    EXPECT_EQ(drive_text(opened, "finderPath"), "D:\\");
    EXPECT_EQ(events_until(watcher, "driveChanged  d1 mounted D:\\", "drive"),
              (std::vector<std::string>{"driveChanged  d1 attaching", "driveChanged  d1 starting",
                                        "driveChanged  d1 mounting", "driveChanged  d1 mounted",
                                        "driveChanged  d1 mounted D:\\"}));
    EXPECT_EQ(listed_names(ask(app, app_request("listDrives", kDiskApp))), std::vector<std::string>{"d1 mounted"});
    EXPECT_TRUE(drive_claimed(image));
    // The same app opening the same disk again gets its drive back.
    EXPECT_EQ(drive_text(open_drive(app, image.string()), "id"), "d1");

    auto written = ask(app, guest_request("d1", kWriteFile, write_body(guest_path + "/new.txt", "through d1\n"), 1, 7,
                                          kDiskApp));
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.guest_number("statusCode"), 0) << written.guest_body();

    auto unmounted = on_drive(app, "unmountDrive", "d1");
    ASSERT_TRUE(unmounted.ok) << unmounted.error;
    EXPECT_EQ(drive_text(unmounted, "state"), "unmounted");
    EXPECT_EQ(drive_text(unmounted, "detail"), "unmounted by the app");
    EXPECT_EQ(drive_text(unmounted, "guestPath"), "");
    // Unmounting an unmounted drive sends nothing and answers the same.
    EXPECT_EQ(drive_text(on_drive(app, "unmountDrive", "d1", {{"force", "1"}}), "detail"), "unmounted by the app");
    auto remounted = on_drive(app, "remountDrive", "d1");
    ASSERT_TRUE(remounted.ok) << remounted.error;
    EXPECT_EQ(drive_text(remounted, "state"), "mounted");
    EXPECT_EQ(drive_text(remounted, "finderPath"), "D:\\");
    // Unmounting takes the letter away first; mounting gives it back last.
    EXPECT_EQ(events_until(watcher, "driveChanged  d1 mounted D:\\", "drive"),
              (std::vector<std::string>{"driveChanged  d1 mounted", "driveChanged  d1 unmounted",
                                        "driveChanged  d1 unmounted", "driveChanged  d1 mounted",
                                        "driveChanged  d1 mounted D:\\"}));
    EXPECT_EQ(drive_text(on_drive(app, "remountDrive", "d1", {{"mount", "0"}, {"force", "1"}}), "state"), "unmounted");
    EXPECT_EQ(drive_text(on_drive(app, "remountDrive", "d1", {{"options", "noatime"}}), "state"), "mounted");
    auto foreign_device = on_drive(app, "remountDrive", "d1", {{"device", "/dev/nbd9"}});
    EXPECT_EQ(foreign_device.code, status_number(StatusCode::Refused));
    EXPECT_EQ(foreign_device.error, "/dev/nbd9 is not this drive");
    EXPECT_EQ(events_until(watcher, "driveChanged  d1 mounted D:\\", "drive"),
              (std::vector<std::string>{"driveChanged  d1 mounted", "driveChanged  d1 unmounted",
                                        "driveChanged  d1 mounted", "driveChanged  d1 mounted D:\\"}));

    auto ejected = on_drive(app, "ejectDrive", "d1");
    ASSERT_TRUE(ejected.ok) << ejected.error;
    EXPECT_EQ(ejected.field("ejected"), "0");
    EXPECT_EQ(events_until(watcher, "driveRemoved  d1 closing", "drive"),
              (std::vector<std::string>{"driveChanged  d1 closing D:\\", "driveChanged  d1 closing",
                                        "driveRemoved  d1 closing"}));
    EXPECT_FALSE(mounted_at(host_.path() / "drives" / "D"));
    EXPECT_TRUE(listed_names(ask(app, app_request("listDrives", kDiskApp))).empty());
    EXPECT_FALSE(drive_claimed(image));
    EXPECT_EQ(on_drive(app, "closeDrive", "d1").error, "No drive d1");
    EXPECT_EQ(file_in_image(image, "/new.txt"), "through d1\n");

    // The drives' VM stops once no drive is served for the (shortened) idle time.
    EXPECT_TRUE(no_vm_left());
    EXPECT_NE(engine_log().find("No drives served for 2 minutes: stopping the engine VM"), std::string::npos);
}

TEST_F(Drives, AReadOnlyDriveWritesNothingToItsDisk) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("kept", {{"a.txt", "a"}}, 8);
    SourceUnchanged unchanged(image);
    start_engine();
    auto app = connect();
    auto opened = open_drive(app, image.string(), {{"writable", "true"}, {"apfs_experimental_write", "1"}});
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    EXPECT_EQ(drive_text(opened, "state"), "mounted");
    const auto* record = qvproto::object_get(opened.value, "drive");
    ASSERT_NE(record, nullptr);
    const auto* read_only = qvproto::object_get(*record, "readOnly")->as_bool();
    EXPECT_TRUE(read_only != nullptr && *read_only);

    auto written = ask(app, guest_request("d1", kWriteFile,
                                          write_body(drive_text(opened, "guestPath") + "/no.txt", "x"), 1, 8, kDiskApp));
    EXPECT_FALSE(written.ok && written.guest_number("statusCode") == 0) << "a read-only drive took a write";
    auto closed = on_drive(app, "closeDrive", "d1");
    ASSERT_TRUE(closed.ok) << closed.error;
    EXPECT_EQ(closed.field("ejected"), "");
    EXPECT_FALSE(drive_claimed(image));
    unchanged.expect_held(engine_log());
}

// The block device behind "/" as this process sees it ("/dev/block/M:m"), empty when "/" lies
// on none (an overlay, a network file system).
std::string root_device_node() {
    std::istringstream lines(file_text("/proc/self/mountinfo"));
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, majmin, root, point;
        fields >> id >> parent >> majmin >> root >> point;
        if (point == "/") found = "/dev/block/" + majmin;
    }
    struct stat st {};
    return !found.empty() && ::stat(found.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? found : "";
}

TEST_F(Drives, ADeviceNodeNamedAsAnImageIsRefusedAndItsDiskKeepsItsBytes) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("held", {{"a.txt", "a"}}, 8);
    const std::string before = sha256_of_file(image);
    std::string loop = shell_output("losetup -f --show '" + image.string() + "'");
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    ASSERT_TRUE(loop.starts_with("/dev/loop")) << loop;
    struct Detach {
        std::string device;
        ~Detach() { std::system(("losetup -d " + device).c_str()); }
    } detach{loop};
    fs::create_symlink(loop, host_.path() / "disks-link.img");
    fs::create_directories(host_.path() / "disks");
    fs::create_symlink(loop, host_.path() / "disks" / "disk0");
    // A rescue holds the disk: its claim, and the device held read-only and exclusively.
    auto claim = qvwin::create_claim(qvwin::claim_id("\\\\.\\PhysicalDrive0"), {"rescue", "com.kestrelvane.recovery", "Recovery"});
    ASSERT_TRUE(std::holds_alternative<qvwin::DiskClaim>(claim));
    qvwin::Fd held(::open(loop.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    ASSERT_TRUE(held);
    start_engine();
    auto app = connect();
    for (const std::string& path : {loop, (host_.path() / "disks-link.img").string()}) {
        auto refused = open_drive(app, path, {{"writable", "1"}});
        EXPECT_FALSE(refused.ok) << path << " was opened: " << drive_text(refused, "state");
        EXPECT_EQ(refused.code, status_number(StatusCode::Refused)) << path;
        EXPECT_EQ(refused.error, path + " is not a disk image file");
    }
    // The machine's own system disk, named by its device node, is refused the same way.
    if (const std::string root = root_device_node(); !root.empty()) {
        auto refused = open_drive(app, root);
        EXPECT_EQ(refused.code, status_number(StatusCode::Refused)) << root;
        EXPECT_EQ(refused.error, root + " is not a disk image file");
    }
    EXPECT_EQ(listed_names(ask(app, app_request("listDrives", kDiskApp))), std::vector<std::string>{});
    held.reset();
    EXPECT_EQ(sha256_of_file(image), before);
}

// Another engine may claim a disk only once it is given back: when the claim goes, the
// disk's volume is mounted again already (closing, and failing to open).
TEST_F(Drives, TheClaimGoesOnlyAfterTheDiskIsClosedAndItsVolumesAreBack) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("taken", {{"a.txt", "a"}}, 8);
    MountedTestDisk disk(host_.path(), image);
    ASSERT_TRUE(disk.mounted) << disk.loop;
    start_engine();
    auto app = connect();
    // Watches the claim and notes whether the volume was mounted when the claim went.
    auto volume_back_when_released = [&] {
        return std::async(std::launch::async, [&] {
            const auto until = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < until && qvwin::read_claim("disk0").empty())
                std::this_thread::yield();
            while (std::chrono::steady_clock::now() < until && !qvwin::read_claim("disk0").empty())
                std::this_thread::yield();
            return mounted_at(disk.mount_point);
        });
    };

    auto closed_back = volume_back_when_released();
    auto opened = open_drive(app, "\\\\.\\PhysicalDrive0");
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    EXPECT_FALSE(mounted_at(disk.mount_point)) << "the volume was not taken";
    EXPECT_TRUE(on_drive(app, "closeDrive", drive_text(opened, "id")).ok);
    EXPECT_TRUE(closed_back.get()) << "the claim went before the volume was back";
    EXPECT_TRUE(mounted_at(disk.mount_point));

    // A failed open unwinds in the same order: here the VM cannot start.
    engine_->signal(SIGTERM);
    ASSERT_TRUE(engine_->wait_for(30s));
    start_engine({"KESTRELVANE_HCS_TEST_CREATE_HRESULT=0x80070005"});
    auto again = connect();
    auto failed_back = volume_back_when_released();
    auto failed = open_drive(again, "\\\\.\\PhysicalDrive0");
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed_back.get()) << "the claim went before the volume was back";
    EXPECT_TRUE(mounted_at(disk.mount_point));
}

// No file-system call runs under the drives lock: once a served drive's own path hangs (its
// folder stopped answering), opening and closing another disk, and hello and the drive list
// beside them, still answer. (An open compares its disk with every served one: by the paths'
// claim ids, found when each drive was opened, never by following the paths again.)
TEST_F(Drives, ADriveWhosePathHangsHoldsUpNoOtherRequest) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("gated", {{"a.txt", "a"}}, 8);
    const auto beside = make_source("beside", {{"b.txt", "b"}}, 8);
    GatedFolder gate(host_.path() / "gate", image);
    ASSERT_TRUE(gate.ok());
    start_engine();
    auto app = connect();
    auto first = open_drive(app, gate.path("disk.img").string());
    ASSERT_TRUE(first.ok) << first.error << "\n" << engine_log();

    gate.shut();
    std::mutex answers_lock;
    std::vector<std::string> answers;
    auto answer = [&](std::string text) {
        std::lock_guard guard(answers_lock);
        answers.push_back(std::move(text));
    };
    auto opening = std::async(std::launch::async, [&] {
        auto conn = connect();
        auto second = open_drive(conn, beside.string());
        answer(fmt::format("openDrive {} {}", second.code, second.error));
        answer(fmt::format("closeDrive {}", on_drive(conn, "closeDrive", drive_text(second, "id")).code));
    });
    auto asking = std::async(std::launch::async, [&] {
        auto conn = connect();
        for (int i = 0; i < 20 && opening.wait_for(0s) != std::future_status::ready; ++i) {
            answer(fmt::format("hello {}", ask(conn, app_request("hello", kDiskApp)).code));
            answer(fmt::format("listDrives {}", ask(conn, app_request("listDrives", kDiskApp)).code));
        }
    });
    // Hang detection only: each answer comes in well under a second when nothing waits.
    const bool answered = opening.wait_for(120s) == std::future_status::ready &&
                          asking.wait_for(120s) == std::future_status::ready;
    {
        std::lock_guard guard(answers_lock);
        EXPECT_TRUE(answered) << "a request waited behind the hung path; answered: "
                              << fmt::format("{}", fmt::join(answers, ", ")) << "\n" << engine_log();
    }
    gate.open();
    opening.get();
    asking.get();
    std::erase_if(answers, [](const std::string& a) { return a == "hello 0" || a == "listDrives 0"; });
    EXPECT_EQ(answers, (std::vector<std::string>{"openDrive 0 ", "closeDrive 0"}));
    EXPECT_TRUE(on_drive(app, "closeDrive", drive_text(first, "id")).ok);
}

TEST_F(Drives, RefusesDisksHeldElsewhereOtherUsersAnotherSpellingAndANinthDrive) {
    SKIP_WITHOUT_RESCUES();
    std::vector<fs::path> images;
    for (int i = 1; i <= 9; ++i) images.push_back(make_source(fmt::format("disk{}", i), {{"a.txt", "a"}}, 8));
    fs::permissions(host_.path(), fs::perms(0755));
    start_engine();
    auto watcher = connect();
    ASSERT_EQ(ask(watcher, app_request("watch", kDiskApp)).code, 0);
    auto other_watcher = connect_as(65534, pipe());
    ASSERT_EQ(ask(other_watcher, app_request("watch", kDiskApp)).code, 0);
    auto app = connect();

    // Claims of the other engine, through the same claim records.
    struct Held {
        qvwin::ClaimHolder holder;
        std::int64_t code;
        std::string error;
    };
    const std::string first = images[0].string();
    for (const auto& h : std::vector<Held>{
             {{"rescue", "com.kestrelvane.recovery", "Recovery"}, status_number(StatusCode::HeldByRescue), first + " is being recovered by Recovery"},
             {{"rescue", "com.kestrelvane.recovery", ""}, status_number(StatusCode::HeldByRescue), first + " is being recovered by another Kestrelvane app"},
             {{"disk", "com.kestrelvane.x", "X"}, status_number(StatusCode::Busy), first + " is in use by X (disk engine)"}}) {
        auto claim = qvwin::create_claim(qvwin::claim_id(first), h.holder);
        ASSERT_TRUE(std::holds_alternative<qvwin::DiskClaim>(claim));
        auto refused = open_drive(app, first);
        EXPECT_EQ(refused.code, h.code) << h.error;
        EXPECT_EQ(refused.error, h.error);
        EXPECT_EQ(refused.field("engine"), h.holder.engine);
        EXPECT_EQ(refused.field("ownerName"), h.holder.owner_name);
        qvwin::release_claim(std::get<qvwin::DiskClaim>(claim));
    }
    // Each refused open was announced and taken back; its id stays used.
    EXPECT_EQ(events_until(watcher, "driveRemoved  d3 attaching", "drive"),
              (std::vector<std::string>{"driveChanged  d1 attaching", "driveRemoved  d1 attaching",
                                        "driveChanged  d2 attaching", "driveRemoved  d2 attaching",
                                        "driveChanged  d3 attaching", "driveRemoved  d3 attaching"}));

    for (int i = 0; i < 8; ++i) {
        auto opened = open_drive(app, images[i].string());
        ASSERT_TRUE(opened.ok) << i << ": " << opened.error << "\n" << engine_log();
        EXPECT_EQ(drive_text(opened, "id"), fmt::format("d{}", i + 4));
    }
    auto ninth = open_drive(app, images[8].string());
    EXPECT_EQ(ninth.code, status_number(StatusCode::LimitReached));
    EXPECT_EQ(ninth.error, "At most 8 drives can be served at once");
    EXPECT_FALSE(drive_claimed(images[8]));

    // One image under another spelling is the same disk.
    const std::string other_spelling = (images[0].parent_path() / ".." / "images" / images[0].filename()).string();
    auto spelled = open_drive(app, other_spelling, {}, kOtherDiskApp);
    EXPECT_EQ(spelled.code, status_number(StatusCode::Busy));
    EXPECT_EQ(spelled.error, other_spelling + " is in use by Disks");
    EXPECT_EQ(spelled.field("drive"), "d4");

    // Another OS user naming the same app is not the owner, and sees none of its drives.
    EXPECT_EQ(as_other_user(app_request("closeDrive", kDiskApp, "d4")), (std::pair<std::int64_t, std::size_t>{status_number(StatusCode::NotOwner), 0}));
    EXPECT_EQ(listed_names(ask(app, app_request("listDrives", kDiskApp))).size(), 8u);
    // Nor did its watcher hear of any of them (every event so far was sent before now).
    auto heard = event_before(other_watcher, std::chrono::steady_clock::now() + 500ms);
    EXPECT_FALSE(heard) << qvproto::write_json(heard->value);

    ASSERT_TRUE(on_drive(app, "closeDrive", "d4").ok);
    auto freed = open_drive(app, images[8].string());
    ASSERT_TRUE(freed.ok) << freed.error;
    EXPECT_EQ(drive_text(freed, "id"), "d12");
}

// Development mode, as `make run` starts it, opens no way between users: another user's guest
// requests on a drive of their own reach nothing on root's drive, and their stopEngine stops
// nothing.
TEST_F(Drives, InDevelopmentModeAnotherUserReachesOnlyTheirOwnDriveAndCannotStopTheEngine) {
    SKIP_WITHOUT_RESCUES();
    const auto mine = make_source("mine", {{"secret.txt", "root's secret\n"}}, 8);
    const auto theirs = make_source("theirs", {{"b.txt", "b"}}, 8);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    fs::permissions(host_.path(), fs::perms(0755));
    start_engine();
    auto app = connect();
    auto opened = open_drive(app, mine.string(), {{"writable", "1"}});
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    const std::string my_path = drive_text(opened, "guestPath");
    ASSERT_FALSE(my_path.empty());

    auto other = connect_as(65534, pipe());
    auto their_drive = open_drive(other, theirs.string(), {{"writable", "1"}});
    ASSERT_TRUE(their_drive.ok) << their_drive.error << "\n" << engine_log();
    const std::string their_id = drive_text(their_drive, "id");
    const std::string their_path = drive_text(their_drive, "guestPath");
    ASSERT_FALSE(their_path.empty());

    auto on_their_drive = [&](qvproto::GuestOp op, const qvproto::TextMap& form) {
        const std::string body = qvproto::encode_form(form);
        return ask(other, guest_request(their_id, static_cast<std::uint16_t>(op), body, 1, ++guest_request_id_,
                                        kDiskApp));
    };
    const std::string climbing_over = their_path + "/../" + fs::path(my_path).filename().string();
    struct Attempt {
        qvproto::GuestOp op;
        qvproto::TextMap form;
        std::string named;
    };
    for (const auto& a : std::vector<Attempt>{
             {qvproto::GuestOp::readFile, {{"path", my_path + "/secret.txt"}, {"length", "100"}, {"offset", "0"}},
              my_path + "/secret.txt"},
             {qvproto::GuestOp::listDirectoryDetailed, {{"path", climbing_over}}, climbing_over},
             {qvproto::GuestOp::createDirectory, {{"path", my_path + "/planted"}}, my_path + "/planted"},
             {qvproto::GuestOp::moveItem,
              {{"source", my_path + "/secret.txt"}, {"destination", their_path + "/taken.txt"}},
              my_path + "/secret.txt"},
             {qvproto::GuestOp::readFile, {{"path", "/proc/self/mounts"}, {"length", "100"}, {"offset", "0"}},
              "/proc/self/mounts"}}) {
        auto refused = on_their_drive(a.op, a.form);
        EXPECT_EQ(refused.code, status_number(StatusCode::Refused)) << a.named << ": " << refused.guest_body();
        EXPECT_EQ(refused.error, a.named + " is not on this drive");
    }

    auto stop = ask(other, app_request("stopEngine", kDiskApp));
    EXPECT_EQ(stop.code, status_number(StatusCode::Refused));
    EXPECT_EQ(stop.error, "only root or the engine's own user may stop it");
    EXPECT_NE(engine_log().find("Refused a stop request of another user"), std::string::npos);

    // The engine runs on, root's drive still served, its file where it was and nothing planted.
    EXPECT_FALSE(engine_->wait_for(2500ms)) << "the engine stopped";
    auto read = ask(app, guest_request("d1", static_cast<std::uint16_t>(qvproto::GuestOp::readFile),
                                       qvproto::encode_form({{"length", "100"}, {"offset", "0"},
                                                             {"path", my_path + "/secret.txt"}}),
                                       1, ++guest_request_id_, kDiskApp));
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.guest_body(), "root's secret\n");
    ASSERT_TRUE(on_drive(app, "closeDrive", "d1").ok);
    EXPECT_EQ(file_in_image(mine, "/secret.txt"), "root's secret\n");
    EXPECT_NE(shell_output("debugfs -R 'stat /planted' '" + mine.string() + "' 2>&1").find("File not found"),
              std::string::npos);
}

// How many file systems are mounted on `dir` now, one over another included.
std::size_t mounts_at(const fs::path& dir) {
    std::size_t count = 0;
    const std::string table = file_text("/proc/self/mountinfo");
    for (std::size_t at = table.find(" " + dir.string() + " "); at != std::string::npos;
         at = table.find(" " + dir.string() + " ", at + 1))
        ++count;
    return count;
}

// The rescue engine and the disk engine choose a letter at the same moment (the stand-in file
// system library holds each mount back a while, the rescue engine's longer): the disk engine's
// drive gets D:, the rescue engine is refused in words and its next try takes E:, and the
// drive's writer keeps its letter when the rescue ends.
TEST_F(Drives, TwoEnginesNeverServeOneLetterAndTheSecondIsRefusedInWords) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("written", {{"a.txt", "a"}}, 8);
    const auto source = make_source("rescued", {{"r.txt", "r"}}, 8);
    start_engine({"KESTRELVANE_DOKAN_TEST_MOUNT_PAUSE_MS=300"});
    Child rescue_engine(KV_ENGINE_PROGRAM, {"run", "--rescue", "--dev"},
                        {std::string("KESTRELVANE_WINHOST_LIB_DIR=") + KV_COMPUTECORE_DIR,
                         std::string("KESTRELVANE_ENGINE_GUEST_DIR=") + KV_GUEST_IMAGE_DIR,
                         "KESTRELVANE_DOKAN_TEST_MOUNT_PAUSE_MS=1500"});
    struct Stop {
        Child& engine;
        ~Stop() {
            engine.signal(SIGTERM);
            engine.wait_for(30s);
        }
    } stop_rescue_engine{rescue_engine};
    auto rescuer = qvwin::connect_pipe(kRescuePipe, 10'000);
    ASSERT_TRUE(rescuer) << rescue_engine.output();
    auto started = start_rescue(*rescuer, source.string());
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(prepare_read_only(*rescuer, "r1"));
    const std::string target = "/run/kestrelvane/rescue/shown";
    ASSERT_TRUE(mount_source_read_only(*rescuer, "r1", target).ok);

    auto app = connect();
    auto opened = open_drive(app, image.string(), {{"writable", "1"}});
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    ASSERT_EQ(drive_text(opened, "finderPath"), "D:\\");
    ASSERT_TRUE(on_drive(app, "removeFromFinder", "d1").ok);

    auto rescue_letter = std::async(std::launch::async, [&] {
        return ask(*rescuer, app_request("showRescueInFinder", {}, "r1", {{"path", target}}));
    });
    auto drive_letter = on_drive(app, "showInFinder", "d1");
    auto refused = rescue_letter.get();
    const fs::path letter = host_.path() / "drives" / "D";
    EXPECT_EQ(drive_text(drive_letter, "finderPath"), "D:\\");
    EXPECT_EQ(refused.code, status_number(StatusCode::Refused)) << "the rescue got " << refused.rescue("finderPath");
    EXPECT_EQ(refused.error, "Dokan could not mount D:\\: error -5");
    EXPECT_EQ(mounts_at(letter), 1u);
    std::ofstream(letter / "through-d.txt", std::ios::binary) << "the drive's own";
    EXPECT_EQ(file_text(letter / "through-d.txt"), "the drive's own");

    auto again = ask(*rescuer, app_request("showRescueInFinder", {}, "r1", {{"path", target}}));
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.rescue("finderPath"), "E:\\");
    EXPECT_EQ(file_text(host_.path() / "drives" / "E" / "r.txt"), "r");
    ASSERT_TRUE(ask(*rescuer, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_FALSE(mounted_at(host_.path() / "drives" / "E"));

    // The drive is still served at D:, never taken for ejected.
    EXPECT_EQ(mounts_at(letter), 1u);
    std::this_thread::sleep_for(1s);  // an eject wakes the maintenance pass that would close the drive
    auto listed_drive = ask(app, app_request("listDrives", kDiskApp));
    EXPECT_EQ(listed_names(listed_drive), std::vector<std::string>{"d1 mounted"});
    EXPECT_EQ(engine_log().find("d1: its drive letter was ejected in Windows"), std::string::npos) << engine_log();
    EXPECT_EQ(file_text(letter / "through-d.txt"), "the drive's own");
    ASSERT_TRUE(on_drive(app, "closeDrive", "d1").ok);
    EXPECT_EQ(file_in_image(image, "/through-d.txt"), "the drive's own");
}

// A disk is the same disk under every name: a hard link or a bind mount of an image the rescue
// holds, and an image behind a loop device the rescue holds, are refused as being recovered; an
// image behind a loop device whose file system the host has mounted is a volume in use, never a
// second writer of that file system.
TEST_F(Drives, ADiskIsTheSameDiskUnderEveryName) {
    SKIP_WITHOUT_RESCUES();
    const auto held = make_source("held", {{"a.txt", "a"}}, 8);
    const auto looped = make_source("looped", {{"a.txt", "a"}}, 8);
    const auto mounted = make_source("mounted", {{"a.txt", "a"}}, 8);
    const fs::path link = host_.path() / "images" / "link.img";
    fs::create_hard_link(held, link);
    const fs::path bound = host_.path() / "elsewhere.img";
    std::ofstream(bound).put('x');
    ASSERT_EQ(::mount(held.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    struct Unbind {
        fs::path at;
        ~Unbind() { ::umount2(at.c_str(), MNT_DETACH); }
    } unbind{bound};
    MountedTestDisk looped_disk(host_.path(), looped, 5, host_.path() / "looped-mnt");
    ASSERT_TRUE(looped_disk.mounted);
    MountedTestDisk mounted_disk(host_.path(), mounted, 6, host_.path() / "mounted-mnt");
    ASSERT_TRUE(mounted_disk.mounted);
    const std::string before = sha256_of_file(held);
    start_engine();
    auto app = connect();

    const qvwin::ClaimHolder rescue{"rescue", "com.kestrelvane.recovery", "Recovery"};
    auto image_claim = qvwin::create_claim(qvwin::claim_id(held.string()), rescue);
    ASSERT_TRUE(std::holds_alternative<qvwin::DiskClaim>(image_claim));
    auto disk_claim = qvwin::create_claim(qvwin::claim_id("\\\\.\\PhysicalDrive5"), rescue);
    ASSERT_TRUE(std::holds_alternative<qvwin::DiskClaim>(disk_claim));

    struct Attack {
        std::string path;
        std::int64_t code;
        std::string error;
    };
    const std::string in_use = "Windows is using " + mounted_disk.loop +
                               " (error 170): close the programs using it, or force the dismount";
    for (const auto& a : std::vector<Attack>{
             {link.string(), status_number(StatusCode::HeldByRescue), link.string() + " is being recovered by Recovery"},
             {bound.string(), status_number(StatusCode::HeldByRescue), bound.string() + " is being recovered by Recovery"},
             {looped.string(), status_number(StatusCode::HeldByRescue), looped.string() + " is being recovered by Recovery"},
             {mounted.string(), status_number(StatusCode::Busy), in_use}}) {
        auto refused = open_drive(app, a.path, {{"writable", "1"}});
        EXPECT_EQ(refused.code, a.code) << a.path;
        EXPECT_EQ(refused.error, a.error);
    }
    EXPECT_EQ(sha256_of_file(held), before);
    EXPECT_TRUE(listed_names(ask(app, app_request("listDrives", kDiskApp))).empty());
}

TEST_F(Drives, AnUnpluggedDiskIsDroppedAndFailedWritesAreCounted) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("plugged", {{"a.txt", "a"}}, 8);
    const auto failing = make_source("failing", {{"a.txt", "a"}}, 8);
    fs::create_directories(host_.path() / "disks");
    fs::create_symlink(image, host_.path() / "disks" / "disk1");
    start_engine({"KESTRELVANE_TEST_FAIL_WRITES_AFTER=+2"});
    auto watcher = connect();
    ASSERT_EQ(ask(watcher, app_request("watch", kDiskApp)).code, 0);
    auto app = connect();

    auto physical = open_drive(app, "\\\\.\\PhysicalDrive1");
    ASSERT_TRUE(physical.ok) << physical.error << "\n" << engine_log();
    EXPECT_EQ(drive_text(physical, "finderPath"), "D:\\");
    ASSERT_TRUE(event_came(watcher, "driveChanged  d1 mounted D:\\", "drive")) << engine_log();
    fs::remove(host_.path() / "disks" / "disk1");
    fs::permissions(image, fs::perms::none);
    // The letter goes before the drive does.
    auto gone = events_until(watcher, "driveRemoved unplugged d1 mounted", "drive");
    ASSERT_EQ(gone, (std::vector<std::string>{"driveChanged  d1 mounted", "driveRemoved unplugged d1 mounted"}))
        << engine_log();
    EXPECT_FALSE(mounted_at(host_.path() / "drives" / "D"));
    EXPECT_TRUE(listed_names(ask(app, app_request("listDrives", kDiskApp))).empty());
    EXPECT_TRUE(qvwin::read_claim("disk1").empty());

    auto writable = open_drive(app, failing.string(), {{"writable", "1"}});
    ASSERT_TRUE(writable.ok) << writable.error << "\n" << engine_log();
    EXPECT_NE(engine_log().find("d2: every write to " + failing.string() +
                                " fails 2 s from now (KESTRELVANE_TEST_FAIL_WRITES_AFTER)"),
              std::string::npos);
    std::this_thread::sleep_for(2500ms);
    ask(app, guest_request("d2", kWriteFile, write_body(drive_text(writable, "guestPath") + "/lost.txt",
                                                        std::string(256 * 1024, 'x')), 1, 9, kDiskApp));
    // The unmount pushes the cached writes to the disk, where they fail.
    on_drive(app, "unmountDrive", "d2");
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    for (;;) {
        auto frame = frame_before(watcher, deadline);
        ASSERT_TRUE(frame) << "no count of failed writes came\n" << engine_log();
        const auto* drive = qvproto::object_get(frame->value, "drive");
        if (drive == nullptr || qvproto::get_text_or_empty(*drive, "id") != "d2") continue;
        if (qvproto::get_number(*drive, "writeErrors").value_or(0) > 0) break;
    }
    EXPECT_NE(engine_log().find(" write(s) to " + failing.string() + " failed so far"), std::string::npos);

    // The engine stopping closes its drives: nothing stays claimed or running.
    engine_->signal(SIGTERM);
    auto done = engine_->wait_for(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exit_code, 0);
    EXPECT_FALSE(drive_claimed(failing));
    EXPECT_TRUE(no_vm_left());
    EXPECT_NE(engine_log().find("Closed d2 (" + failing.string() + ")"), std::string::npos);
}

TEST_F(Drives, AMountedDriveIsReachableAtItsLetterAndOpenFilesOrAGuestHolderKeepItMounted) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("shown", {{"a.txt", "from the image"}, {"b.txt", "b"}}, 8);
    // The guest's refusal of a busy volume comes after all its tries; shorter pauses between
    // them keep their number and order.
    start_engine({"KESTRELVANE_AGENT_TEST_BUSY_PAUSE_MS=10"});
    auto app = connect();
    auto opened = open_drive(app, image.string(), {{"writable", "1"}});
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    ASSERT_EQ(drive_text(opened, "finderPath"), "D:\\");
    EXPECT_NE(engine_log().find("d1: drive letter D:\\ (fixed, 1040 KiB writes)"), std::string::npos) << engine_log();
    const fs::path letter = host_.path() / "drives" / "D";
    EXPECT_EQ(file_text(letter / "a.txt"), "from the image");
    std::ofstream(letter / "c.txt", std::ios::binary) << "through the letter";
    EXPECT_EQ(file_text(letter / "c.txt"), "through the letter");

    {
        // Two files open, one of them twice: two files count.
        std::vector<qvwin::Fd> held;
        for (const char* name : {"a.txt", "a.txt", "b.txt"}) held.emplace_back(::open((letter / name).c_str(), O_RDONLY));
        for (const auto& fd : held) ASSERT_TRUE(fd);
        auto refused = on_drive(app, "unmountDrive", "d1");
        EXPECT_EQ(refused.code, status_number(StatusCode::Busy));
        EXPECT_EQ(refused.error, "2 file(s) are open on the drive letter");
        EXPECT_EQ(refused.field("reason"), "filesOpen");
        EXPECT_EQ(refused.field("count"), "2");
        EXPECT_TRUE(mounted_at(letter));
        auto forced = on_drive(app, "unmountDrive", "d1", {{"force", "1"}});
        ASSERT_TRUE(forced.ok) << forced.error;
        EXPECT_EQ(drive_text(forced, "state"), "unmounted");
        EXPECT_EQ(drive_text(forced, "finderPath"), "");
        EXPECT_FALSE(mounted_at(letter));
        EXPECT_NE(engine_log().find("d1: drive letter D:\\ removed"), std::string::npos);
    }

    // No letter is asked for again until the app shows the drive.
    ASSERT_EQ(drive_text(on_drive(app, "remountDrive", "d1"), "finderPath"), "D:\\");
    ASSERT_TRUE(on_drive(app, "removeFromFinder", "d1").ok);
    EXPECT_FALSE(mounted_at(letter));
    auto remounted = on_drive(app, "remountDrive", "d1");
    EXPECT_EQ(drive_text(remounted, "state"), "mounted");
    EXPECT_EQ(drive_text(remounted, "finderPath"), "");
    auto shown = on_drive(app, "showInFinder", "d1");
    EXPECT_EQ(drive_text(shown, "finderPath"), "D:\\");
    EXPECT_NE(engine_log().find("d1: a drive letter asked for again"), std::string::npos);
    EXPECT_EQ(file_text(letter / "c.txt"), "through the letter");

    // A process in the guest keeps the volume busy: the guest refuses, the drive keeps its letter.
    const pid_t agent = guest_agent_pid(host_.path());
    ASSERT_GT(agent, 0);
    EXPECT_NE(file_text(fmt::format("/proc/{}/environ", agent)).find("KESTRELVANE_AGENT_TEST_BUSY_PAUSE_MS=10"),
              std::string::npos)
        << "the shorter pause reaches the guest's agent";
    {
        vellumd::testing::Holder holder(agent, drive_text(shown, "guestPath"));
        auto busy = on_drive(app, "unmountDrive", "d1");
        EXPECT_EQ(busy.code, 16) << busy.error;
        EXPECT_EQ(busy.field("reason"), "filesInUse");
        EXPECT_NE(busy.error.find(" is still busy after unmount"), std::string::npos) << busy.error;
        EXPECT_NE(engine_log().find("d1: unmounting failed (" + busy.error + "), its letter is given back"),
                  std::string::npos);
        auto listed_drive = ask(app, app_request("listDrives", kDiskApp));
        EXPECT_EQ(listed_names(listed_drive), std::vector<std::string>{"d1 mounted"});
        const auto* drives = qvproto::object_get(listed_drive.value, "drives");
        ASSERT_TRUE(drives != nullptr && drives->as_array() != nullptr && drives->as_array()->size() == 1);
        EXPECT_EQ(qvproto::get_text_or_empty(drives->as_array()->front(), "finderPath"), "D:\\");
        EXPECT_TRUE(mounted_at(letter));
    }
    ASSERT_TRUE(on_drive(app, "unmountDrive", "d1").ok);
    EXPECT_FALSE(mounted_at(letter));
    ASSERT_TRUE(on_drive(app, "closeDrive", "d1").ok);
    EXPECT_EQ(file_in_image(image, "/c.txt"), "through the letter");
}

// What a program was told is saved through a letter outlives the engine: each fsync reaches the
// guest's disk before it returns, so a kill -9 right after loses none of it.
TEST_F(Drives, EveryFileAndAppendFsyncedThroughALetterOutlivesAKilledEngine) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("synced", {{"a.txt", "a"}}, 16);
    start_engine();
    auto app = connect();
    auto opened = open_drive(app, image.string(), {{"writable", "1"}});
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    ASSERT_EQ(drive_text(opened, "finderPath"), "D:\\");
    const fs::path letter = host_.path() / "drives" / "D";
    auto write_synced = [](const fs::path& path, const std::string& text, int flags) {
        qvwin::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
        return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
               ::fsync(fd.get()) == 0;
    };
    constexpr int kFiles = 24;
    ASSERT_EQ(::mkdir((letter / "docs").c_str(), 0755), 0);
    std::string appended;
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(write_synced(letter / "docs" / fmt::format("f{}.txt", i), fmt::format("file {}\n", i), O_TRUNC));
        if (i % 2 == 0) {
            const std::string line = fmt::format("line {} {}\n", i / 2, std::string(3000, 'a' + i % 26));
            ASSERT_TRUE(write_synced(letter / "append.log", line, O_APPEND));
            appended += line;
        }
    }
    // The folder's entries and the volume are flushed as well.
    qvwin::Fd docs(::open((letter / "docs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(docs);
    EXPECT_EQ(::fsync(docs.get()), 0) << std::strerror(errno);
    qvwin::Fd root(::open(letter.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    EXPECT_EQ(::syncfs(root.get()), 0);
    EXPECT_EQ(::fsync(root.get()), 0) << std::strerror(errno);
    docs.reset();
    root.reset();

    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_for(10s));
    ASSERT_TRUE(no_vm_left());
    ASSERT_TRUE(wait_until([&] { return !mounted_at(letter); }));
    // The journal holds what the fsyncs committed: replayed, as the next mount would.
    std::system(("e2fsck -fy '" + image.string() + "' >/dev/null 2>&1").c_str());
    int missing = 0;
    for (int i = 0; i < kFiles; ++i)
        missing += file_in_image(image, fmt::format("/docs/f{}.txt", i)) == fmt::format("file {}\n", i) ? 0 : 1;
    EXPECT_EQ(missing, 0) << "of " << kFiles << " fsynced files";
    const std::string log = file_in_image(image, "/append.log");
    EXPECT_EQ(log.size(), appended.size());
    EXPECT_TRUE(log == appended) << "append.log differs from what was synced";
}

// Eight letters on one engine, each written by four programs at once, all reach the one guest:
// every write and read back succeeds.
TEST_F(Drives, EightBusyLettersAllReachTheirGuest) {
    SKIP_WITHOUT_RESCUES();
    std::vector<fs::path> images;
    for (int i = 0; i < 8; ++i) images.push_back(make_source(fmt::format("busy{}", i), {{"a.txt", "a"}}, 8));
    start_engine();
    auto app = connect();
    std::vector<fs::path> letters;
    for (const auto& image : images) {
        auto opened = open_drive(app, image.string(), {{"writable", "1"}});
        ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
        const std::string root = drive_text(opened, "finderPath");
        ASSERT_EQ(root.size(), 3u) << root;
        letters.push_back(host_.path() / "drives" / root.substr(0, 1));
    }
    std::atomic<int> failed{0};
    std::mutex first_lock;
    std::string first;
    std::vector<std::thread> writers;
    for (const auto& letter : letters)
        for (int w = 0; w < 4; ++w)
            writers.emplace_back([&, letter, w] {
                for (int i = 0; i < 6; ++i) {
                    const fs::path file = letter / fmt::format("w{}-{}.bin", w, i);
                    const std::string data(256 * 1024 + i, static_cast<char>('a' + w));
                    std::string problem;
                    {
                        std::ofstream out(file, std::ios::binary);
                        out << data;
                        out.close();
                        if (!out) problem = fmt::format("writing {} failed: {}", file.string(), std::strerror(errno));
                    }
                    if (problem.empty() && file_text(file) != data) problem = "reading back " + file.string();
                    if (problem.empty()) continue;
                    ++failed;
                    std::lock_guard guard(first_lock);
                    if (first.empty()) first = problem;
                }
            });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0) << first << "\n" << engine_log();
}

// The unmount helpers of a letter's folder (fusermount3 processes), by process id.
std::vector<pid_t> letter_helpers(const fs::path& letter) {
    std::vector<pid_t> found;
    for (const auto& line : processes_where([&](pid_t, const std::string& command) {
             return command.starts_with("fusermount3 ") && command.find(" " + letter.string()) != std::string::npos;
         }))
        found.push_back(std::stoi(line));
    return found;
}

std::size_t descriptors_of(pid_t pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++count;
    return count;
}

// The engine's descriptors once those of calls still under way have gone (a pooled connection
// or a helper's socket can close a moment after its answer); a leak never drops to `at_most`.
std::size_t settled_descriptors_of(pid_t pid, std::size_t at_most) {
    std::size_t count = descriptors_of(pid);
    for (int i = 0; i < 50 && count > at_most; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        count = descriptors_of(pid);
    }
    return count;
}

// A letter that goes takes its unmount helper and every descriptor along: rounds of letters
// leave the engine as it was before them. Counted with no letter: a letter keeps as many guest
// connections as its busiest moment needed, which the machine's load decides.
TEST_F(Drives, ALetterLeavesNoHelperOrDescriptorWhenItGoes) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("rounds", {{"a.txt", "a"}}, 8);
    start_engine();
    auto app = connect();
    auto opened = open_drive(app, image.string());
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    const fs::path letter = host_.path() / "drives" / "D";
    ASSERT_EQ(drive_text(opened, "finderPath"), "D:\\");
    EXPECT_EQ(letter_helpers(letter).size(), 1u);
    // Read once, so the engine's own guest connections are all made before the count.
    EXPECT_EQ(file_text(letter / "a.txt"), "a");
    ASSERT_TRUE(on_drive(app, "removeFromFinder", "d1").ok);
    const std::size_t with_none = descriptors_of(engine_->pid());
    for (int round = 0; round < 4; ++round) {
        ASSERT_EQ(drive_text(on_drive(app, "showInFinder", "d1"), "finderPath"), "D:\\");
        EXPECT_EQ(letter_helpers(letter).size(), 1u) << "round " << round;
        EXPECT_EQ(file_text(letter / "a.txt"), "a");
        ASSERT_TRUE(on_drive(app, "removeFromFinder", "d1").ok);
        EXPECT_FALSE(mounted_at(letter));
        EXPECT_EQ(letter_helpers(letter).size(), 0u) << "round " << round;
    }
    EXPECT_LE(settled_descriptors_of(engine_->pid(), with_none), with_none);
    ASSERT_TRUE(on_drive(app, "closeDrive", "d1").ok);
}

// A letter whose helper was killed before its engine died stays mounted, dead: the next engine
// removes it before it gives letters out, so the letter is free again.
TEST_F(Drives, ADeadLetterMountIsGoneOnceTheEngineStartsAgain) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("again", {{"a.txt", "again"}}, 8);
    start_engine();
    auto app = connect();
    auto opened = open_drive(app, image.string());
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    const fs::path letter = host_.path() / "drives" / "D";
    ASSERT_EQ(drive_text(opened, "finderPath"), "D:\\");
    const auto helpers = letter_helpers(letter);
    ASSERT_EQ(helpers.size(), 1u);
    ASSERT_EQ(::kill(helpers.front(), SIGKILL), 0);
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_for(10s));
    ASSERT_TRUE(no_vm_left());
    ASSERT_TRUE(mounted_at(letter)) << "the helper unmounted the letter after all";

    start_engine();
    auto again = connect();
    auto reopened = open_drive(again, image.string());
    ASSERT_TRUE(reopened.ok) << reopened.error << "\n" << engine_log();
    EXPECT_EQ(drive_text(reopened, "finderPath"), "D:\\");
    EXPECT_EQ(file_text(letter / "a.txt"), "again");
    ASSERT_TRUE(on_drive(again, "closeDrive", drive_text(reopened, "id")).ok);
    EXPECT_FALSE(mounted_at(letter));
}

TEST_F(Drives, TheLetterGoesWhenTheDriveIsClosedEjectedInWindowsOrTheEngineStops) {
    SKIP_WITHOUT_RESCUES();
    std::vector<fs::path> images;
    for (const char* name : {"closed", "ejected", "stopped"}) images.push_back(make_source(name, {{"a.txt", name}}, 8));
    start_engine();
    auto watcher = connect();
    ASSERT_EQ(ask(watcher, app_request("watch", kDiskApp)).code, 0);
    auto app = connect();
    for (const auto& image : images) {
        auto opened = open_drive(app, image.string());
        ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    }
    const fs::path drives = host_.path() / "drives";
    EXPECT_EQ(file_text(drives / "E" / "a.txt"), "ejected");
    events_until(watcher, "driveChanged  d3 mounted F:\\", "drive");

    ASSERT_TRUE(on_drive(app, "closeDrive", "d1").ok);
    EXPECT_FALSE(mounted_at(drives / "D"));
    EXPECT_EQ(events_until(watcher, "driveRemoved  d1 closing", "drive"),
              (std::vector<std::string>{"driveChanged  d1 closing D:\\", "driveChanged  d1 closing",
                                        "driveRemoved  d1 closing"}));

    // The user ejects E: in Windows: the engine closes its drive.
    ASSERT_EQ(std::system(("fusermount3 -u '" + (drives / "E").string() + "'").c_str()), 0);
    EXPECT_TRUE(event_came(watcher, "driveRemoved  d2 closing", "drive")) << engine_log();
    EXPECT_NE(engine_log().find("d2: its drive letter was ejected in Windows"), std::string::npos);
    EXPECT_EQ(listed_names(ask(app, app_request("listDrives", kDiskApp))), std::vector<std::string>{"d3 mounted"});

    engine_->signal(SIGTERM);
    auto done = engine_->wait_for(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exit_code, 0);
    EXPECT_NE(engine_log().find("d3: drive letter F:\\ removed"), std::string::npos) << engine_log();
    EXPECT_FALSE(mounted_at(drives / "F"));
    for (const auto& image : images) EXPECT_FALSE(drive_claimed(image));
}

// A letter left by a killed engine (its FUSE server gone, and the helper that would unmount it)
// is removed by the next engine's start, before any drive is opened there.
TEST_F(Drives, TheNextEngineRemovesTheDeadLettersOfAKilledOne) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("left", {{"a.txt", "a"}}, 8);
    start_engine();
    auto app = connect();
    auto opened = open_drive(app, image.string());
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    const fs::path letter = host_.path() / "drives" / "D";
    ASSERT_TRUE(mounted_at(letter));
    const auto helpers = processes_where([&](pid_t, const std::string& command) {
        return command.starts_with("fusermount3 ") && command.find(letter.string()) != std::string::npos;
    });
    // Killed with its whole group, the helper first: nothing is left to unmount the letter.
    ASSERT_FALSE(helpers.empty());
    for (const auto& helper : helpers) ::kill(std::stoi(helper), SIGKILL);
    engine_->signal(SIGKILL);
    ASSERT_TRUE(engine_->wait_for(30s));
    ASSERT_TRUE(mounted_at(letter)) << "the killed engine's letter went by itself";

    start_engine();
    EXPECT_FALSE(mounted_at(letter));
    auto again = connect();
    auto reopened = open_drive(again, image.string());
    ASSERT_TRUE(reopened.ok) << reopened.error << "\n" << engine_log();
    EXPECT_EQ(drive_text(reopened, "finderPath"), "D:\\");
    EXPECT_EQ(file_text(letter / "a.txt"), "a");
    EXPECT_TRUE(on_drive(again, "closeDrive", drive_text(reopened, "id")).ok);
}

// A program through a letter, its exit status, what it said and how long it took.
struct ProgramRun {
    std::string name;
    int status = -1;
    std::string said;
    std::chrono::milliseconds took{};
};

// Runs `command` under sh with its output; killed after `limit`, so that a test never hangs.
ProgramRun run_program(const std::string& name, const std::string& command, std::chrono::seconds limit) {
    const auto began = std::chrono::steady_clock::now();
    ProgramRun run;
    run.name = name;
    const std::string line = fmt::format("timeout -s KILL {} sh -c '{}' 2>&1; echo \"exit=$?\"", limit.count(), command);
    run.said = shell_output(line);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (auto at = run.said.rfind("exit="); at != std::string::npos) run.status = std::atoi(run.said.c_str() + at + 5);
    return run;
}

// A letter on a disk that stops answering: every program's call is answered within 30 s with an
// error it understands, closing the drive holds no other drive's command and ends with the drive
// listed with words, and the engine stops within 30 s of SIGTERM while the disk stays silent.
TEST_F(Drives, ALetterOnASilentDiskAnswersEveryProgramAndLetsGoInTime) {
    SKIP_WITHOUT_RESCUES();
    constexpr auto kProgramBound = 30s;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 10; ++i)
        files.emplace_back(fmt::format("d{}/f.bin", i), std::string(200'000, static_cast<char>('a' + i)));
    vellumd::testing::FailingDiskFs disk(make_source("silent", files, 24).string());
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE";
    const auto healthy = make_source("healthy", {{"h.txt", "h"}}, 8);
    start_engine({"KESTRELVANE_TEST_SILENT_DISK_MS=3000"});
    auto app = connect();
    auto opened = open_drive(app, disk.file_path());
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    const std::string id = drive_text(opened, "id");
    const std::string letter = (host_.path() / "drives" / "D").string();
    ASSERT_TRUE(mounted_at(letter));
    struct AnswersAtTheEnd {
        vellumd::testing::FailingDiskFs& disk;
        ~AnswersAtTheEnd() { disk.stall_for_ms(0); }
    } answers_at_the_end{disk};

    std::vector<std::pair<std::string, std::string>> programs = {
        {"cat", fmt::format("cat {}/d0/f.bin >/dev/null", letter)},
        {"ls", fmt::format("ls {}/d1", letter)},
        {"stat", fmt::format("stat {}/d2/f.bin", letter)},
        {"df", fmt::format("df {}", letter)},
        {"open for writing", fmt::format("echo x > {}/d3/new.txt", letter)},
    };
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const char* kinds[] = {"cat {}/d{}/f.bin >/dev/null", "ls -l {}/d{}", "stat {}/d{}", "wc -c {}/d{}/f.bin"};
    for (int n = 0; n < 3; ++n) {
        const int folder = std::uniform_int_distribution(4, 9)(random);
        const int kind = std::uniform_int_distribution(0, 3)(random);
        programs.emplace_back(fmt::format("random {} of d{}", kind, folder),
                              fmt::format(fmt::runtime(kinds[kind]), letter, folder));
    }

    disk.stall_for_ms(std::numeric_limits<int>::max());
    std::vector<std::future<ProgramRun>> running;
    for (const auto& [name, command] : programs)
        running.push_back(std::async(std::launch::async, [&, name, command] {
            return run_program(name, command, kProgramBound + 30s);
        }));
    for (auto& future : running) {
        const ProgramRun run = future.get();
        std::printf("%s: exit %d after %lld ms: %s", run.name.c_str(), run.status,
                    static_cast<long long>(run.took.count()), run.said.c_str());
        EXPECT_LT(run.took, kProgramBound) << run.name;
        if (run.name == "df") continue;  // a file system's size may still be known
        EXPECT_NE(run.status, 0) << run.name << ": " << run.said;
        EXPECT_TRUE(run.said.find("Input/output error") != std::string::npos ||
                    run.said.find("Read-only file system") != std::string::npos)
            << run.name << ": " << run.said;
    }

    // Closing the silent drive: another disk opens meanwhile, and the close ends in words.
    std::chrono::milliseconds close_took{};
    auto closing = std::async(std::launch::async, [&] {
        auto conn = connect();
        const auto began = std::chrono::steady_clock::now();
        auto answer = on_drive(conn, "closeDrive", id);
        close_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        return answer;
    });
    ASSERT_TRUE(wait_until([&] { return !mounted_at(letter); }, 30s)) << engine_log();
    const auto open_began = std::chrono::steady_clock::now();
    auto other = open_drive(app, healthy.string());
    const auto open_took = std::chrono::steady_clock::now() - open_began;
    ASSERT_TRUE(other.ok) << other.error << "\n" << engine_log();
    EXPECT_EQ(file_text(host_.path() / "drives" / drive_text(other, "finderPath").substr(0, 1) / "h.txt"), "h");
    ASSERT_EQ(closing.wait_for(60s), std::future_status::ready) << engine_log();
    const Answer closed = closing.get();
    std::printf("close answered %lld in %lld ms: %s; a healthy disk opened meanwhile in %lld ms\n",
                static_cast<long long>(closed.code),
                static_cast<long long>(close_took.count()),
                closed.error.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(open_took).count()));
    EXPECT_LT(close_took, 30s);
    // The guest still serves the other drive's commands at once.
    EXPECT_LT(open_took, 20s);
    const auto listed = listed_names(ask(app, app_request("listDrives", kDiskApp)));
    if (closed.ok) {
        EXPECT_EQ(std::count(listed.begin(), listed.end(), id + " unmounted"), 0);
    } else {
        EXPECT_EQ(closed.code, 3305);
        EXPECT_TRUE(closed.error.starts_with("the disk does not answer: ")) << closed.error;
        EXPECT_EQ(std::count(listed.begin(), listed.end(), id + " unmounted"), 1) << ::testing::PrintToString(listed);
    }

    // The engine stops in time, the disk still silent. Its process ends once the disk answers the
    // read the kernel handed it: a FUSE file's read already taken by its server is waited out.
    const auto stop_began = std::chrono::steady_clock::now();
    engine_->signal(SIGTERM);
    EXPECT_TRUE(wait_until([&] { return engine_log().find("Engine stopped") != std::string::npos; }, 60s))
        << engine_log();
    const auto stop_took = std::chrono::steady_clock::now() - stop_began;
    std::printf("stopped in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()));
    EXPECT_LT(stop_took, 30s) << engine_log();
    disk.stall_for_ms(0);
    auto done = engine_->wait_for(30s);
    ASSERT_TRUE(done) << engine_log();
    EXPECT_EQ(done->exit_code, 0);
}

// An encrypted volume opened as a drive stays a drive, unmounted, saying it is encrypted, for the
// app to unlock; this kernel has no device-mapper, and the unlock says so in words.
TEST_F(Drives, AnEncryptedVolumeStaysADriveToUnlock) {
    SKIP_WITHOUT_RESCUES();
    const fs::path image = host_.path() / "luks.img";
    ASSERT_EQ(make_luks2_disk(host_.path(), image, "right horse", "sealed", {{"secret.txt", "s\n"}}), "");
    start_engine();
    auto app = connect();
    auto opened = open_drive(app, image.string());
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    const std::string id = drive_text(opened, "id");
    EXPECT_EQ(drive_text(opened, "state"), "unmounted");
    EXPECT_TRUE(drive_text(opened, "detail").starts_with("the volume is encrypted: ")) << drive_text(opened, "detail");
    EXPECT_NE(drive_text(opened, "detail").find("crypto_LUKS"), std::string::npos) << drive_text(opened, "detail");
    EXPECT_EQ(drive_text(opened, "finderPath"), "");
    EXPECT_EQ(listed_names(ask(app, app_request("listDrives", kDiskApp))), std::vector<std::string>{id + " unmounted"});
    const std::string key = "right horse";
    const std::string body = qvproto::encode_form(
        {{"device", drive_text(opened, "guestDevice")},
         {"key", qvproto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()))}});
    auto unlocked = ask(app, guest_request(id, static_cast<std::uint16_t>(qvproto::GuestOp::unlockVolume), body, 1, 77, kDiskApp));
    EXPECT_FALSE(unlocked.ok);
    EXPECT_NE(unlocked.error.find("device-mapper"), std::string::npos) << unlocked.error;
    EXPECT_TRUE(on_drive(app, "closeDrive", id).ok);
    EXPECT_FALSE(drive_claimed(image));
}

// An NTFS volume is a letter read-only and writable, as every other file system: every file reads
// the same through it and a read-only one's disk keeps its bytes. This kernel has no
// device-mapper for the hibernation probe's scratch snapshot, so the probe cannot tell a clean
// volume and a writable drive is a read-only letter saying so (under QEMU it is writable).
TEST_F(Drives, AnNtfsVolumeIsALetterReadOnlyAndWritable) {
    SKIP_WITHOUT_RESCUES();
    if (std::system("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null") != 0)
        GTEST_SKIP() << "needs ntfs-3g and its mkntfs to make the disk";
    const DiskFiles files{{"Users/kv/report.txt", std::string(5000, 'r') + "\n"}, {"readme.txt", "on ntfs\n"}};
    start_engine();
    auto app = connect();
    const fs::path letter = host_.path() / "drives" / "D";
    for (const bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "writable" : "read-only");
        const fs::path image = host_.path() / (writable ? "rw.img" : "ro.img");
        ASSERT_EQ(make_ntfs_disk(host_.path(), image, "KVNTFS", files), "");
        SourceUnchanged unchanged(image);
        auto opened = open_drive(app, image.string(), writable ? std::vector<std::pair<std::string, std::string>>{
                                                                     {"writable", "1"}}
                                                               : std::vector<std::pair<std::string, std::string>>{});
        ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
        const std::string id = drive_text(opened, "id");
        EXPECT_EQ(drive_text(opened, "state"), "mounted");
        EXPECT_TRUE(drive_text(opened, "fileSystem").starts_with("ntfs")) << drive_text(opened, "fileSystem");
        EXPECT_EQ(drive_text(opened, "label"), "KVNTFS");
        EXPECT_EQ(drive_text(opened, "readonlyReason"), writable ? "hibernation_unknown" : "") << engine_log();
        ASSERT_EQ(drive_text(opened, "finderPath"), "D:\\");
        EXPECT_EQ(files_under(letter), files_of(files));
        ASSERT_TRUE(on_drive(app, "closeDrive", id).ok);
        unchanged.expect_held(engine_log());
    }
}

// A drive the guest cannot mount is no success: openDrive answers the guest's code and words and
// leaves no drive behind; a remount that cannot mount answers the same and leaves its drive
// unmounted, to be mounted again.
TEST_F(Drives, AMountThatCannotHappenAnswersAnErrorCode) {
    SKIP_WITHOUT_RESCUES();
    const fs::path blank = host_.path() / "blank.img";
    std::ofstream(blank, std::ios::binary) << std::string(8 << 20, '\0');
    const auto image = make_source("kept", {{"a.txt", "a"}}, 8);
    start_engine();
    auto app = connect();

    auto refused = open_drive(app, blank.string(), {{"writable", "1"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, 124) << refused.error;  // EMEDIUMTYPE in the guest
    EXPECT_TRUE(refused.error.starts_with("no mountable filesystem found on ")) << refused.error;
    EXPECT_TRUE(listed_names(ask(app, app_request("listDrives", kDiskApp))).empty());
    EXPECT_FALSE(drive_claimed(blank));
    EXPECT_NE(engine_log().find("d1: not mounted: " + refused.error), std::string::npos) << engine_log();
    EXPECT_NE(engine_log().find("Opening " + blank.string() + " failed: " + refused.error), std::string::npos);

    auto opened = open_drive(app, image.string(), {{"writable", "1"}});
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    const std::string id = drive_text(opened, "id");
    auto bad = on_drive(app, "remountDrive", id, {{"options", "kv_no_such_option"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.code, 0);
    EXPECT_FALSE(bad.error.empty());
    EXPECT_EQ(listed_names(ask(app, app_request("listDrives", kDiskApp))), std::vector<std::string>{id + " unmounted"});
    EXPECT_FALSE(mounted_at(host_.path() / "drives" / "D"));
    auto again = on_drive(app, "remountDrive", id, {{"options", ""}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(drive_text(again, "state"), "mounted");
    EXPECT_EQ(file_text(host_.path() / "drives" / "D" / "a.txt"), "a");
    EXPECT_TRUE(on_drive(app, "closeDrive", id).ok);
}

}  // namespace
}  // namespace engine::testing
