// What a rescue shares with its guest on the real road: only the folder that was checked, only
// the requesting user's own folder, never a folder that reaches a source; and a source is a
// disk or a regular image file, never a device node named as an image.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <sstream>

#include <fmt/format.h>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "qvwin/disks/disk_claims.hpp"
#include "qvproto/engine_messages.hpp"

namespace engine::testing {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

bool workspace_claimed(const fs::path& image) { return !qvwin::read_claim(qvwin::claim_id(image.string())).empty(); }

// The names in the folder the rescue's guest sees as its workspace share.
std::vector<std::string> guest_share_names(const fs::path& host_root) {
    std::vector<std::string> names;
    const pid_t agent = guest_agent_pid(host_root);
    if (agent <= 0) return names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/root/run/plan9/workspace", agent), ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// startRescue sent as OS user `uid` over a connection of its own, without a workspace; the
// rescue is stopped again at once. "code hostSharePath" of the start's reply ("code error" when
// it failed).
std::string start_and_stop_as(uid_t uid, const std::string& source) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        auto conn = qvwin::connect_pipe(kRescuePipe, 5000);
        if (!conn) ::_exit(3);
        auto started = answer_of(call(*conn, app_request("startRescue", {}, std::nullopt, {{"sources", source}})));
        const std::string text =
            fmt::format("{} {}", started.code, started.ok ? started.rescue("hostSharePath") : started.error);
        if (started.ok) (void)answer_of(call(*conn, app_request("stopRescue", {}, started.rescue("id"))));
        if (::write(pipe_fds[1], text.data(), text.size()) < 0) ::_exit(4);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

class Workspace : public RescueEngine {
  protected:
    using UserBody = std::function<std::string(qvwin::PipeConnection&, const fs::path& workspace)>;

    void TearDown() override {
        end_user_rescue();
        RescueEngine::TearDown();
    }

    // OS user `uid` starts a rescue of `image` over a connection of its own and runs `body` in it
    // (r1, its workspace); the answer is "<workspace>\n<what the body said>", or why the rescue
    // did not start. The rescue stays until end_user_rescue(), so the test can look at the guest.
    std::string rescue_as_user(uid_t uid, const fs::path& image, const UserBody& body) {
        int report[2], done[2];
        if (::pipe(report) != 0 || ::pipe(done) != 0) return "pipe failed";
        user_ = ::fork();
        if (user_ == 0) {
            ::close(report[0]);
            ::close(done[1]);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            auto conn = qvwin::connect_pipe(kRescuePipe, 5000);
            if (!conn) ::_exit(3);
            auto started = start_rescue(*conn, image.string());
            std::string text =
                started.ok ? started.rescue("hostSharePath") : "refused " + started.error;
            if (started.ok) text += "\n" + body(*conn, started.rescue("hostSharePath"));
            (void)!::write(report[1], text.data(), text.size());
            ::close(report[1]);
            char wait = 0;
            (void)!::read(done[0], &wait, 1);
            if (started.ok) (void)ask(*conn, app_request("stopRescue", {}, "r1"));
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(done[0]);
        done_ = done[1];
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(report[0]);
        return text;
    }

    void end_user_rescue() {
        if (done_ >= 0) ::close(done_);
        if (user_ > 0) ::waitpid(user_, nullptr, 0);
        done_ = -1;
        user_ = -1;
    }

    // Starts a job in r1 and waits for its end: its state, or "refused <error>".
    std::string run_job(qvwin::PipeConnection& conn, const qvproto::TextMap& job) {
        auto started = ask_guest(conn, "r1", qvproto::GuestOp::startJob, job);
        if (!started.ok) return "refused " + started.error;
        qvproto::TextMap status;
        wait_until(
            [&] {
                status = ask_guest(conn, "r1", qvproto::GuestOp::jobStatus, {}).guest_form();
                return status["state"] != "running";
            },
            60s);
        return status["state"];
    }

  private:
    int done_ = -1;
    pid_t user_ = -1;
};

TEST_F(Workspace, TheGuestGetsTheCheckedFolderEvenWhenItsNameIsSwappedForALinkAfterTheCheck) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("swapped", {{"a.txt", "a"}});
    const fs::path workspace = host_.path() / "results" / "ws";
    const fs::path secret = host_.path() / "root-only";
    fs::create_directories(workspace);
    std::ofstream(workspace / "mine.txt") << "the app user's own file";
    fs::create_directories(secret);
    std::ofstream(secret / "secret.txt") << "root's file";
    fs::permissions(secret, fs::perms::owner_all);
    start_engine();
    auto watcher = connect();
    ASSERT_EQ(ask(watcher, app_request("watch")).code, 0);

    auto app = connect();
    auto starting = std::async(std::launch::async, [&] { return start_rescue(app, image.string(), {}, workspace.string()); });
    // The "starting" event comes after the check and before the VM binds the share.
    EXPECT_EQ(events_until(watcher, "rescueChanged  r1 starting"), std::vector<std::string>{"rescueChanged  r1 starting"});
    fs::rename(workspace, host_.path() / "results" / "ws-moved");
    fs::create_directory_symlink(secret, workspace);
    auto started = starting.get();

    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_EQ(guest_share_names(host_.path()), std::vector<std::string>{"mine.txt"});
    EXPECT_EQ(started.rescue("hostSharePath"), workspace.string());
    ASSERT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(no_vm_left());
    EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(std::vector<std::string>({"secret.txt"}),
              std::vector<std::string>({fs::directory_iterator(secret)->path().filename().string()}));
}

TEST_F(Workspace, EachUserGetsTheirOwnDefaultFolder) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("shared", {{"a.txt", "a"}});
    // Other users reach the pipe and the image (as interactive users do).
    fs::permissions(host_.path(), fs::perms(0755));
    fs::permissions(image.parent_path(), fs::perms(0755));
    fs::permissions(image, fs::perms(0644));
    start_engine();

    const std::string first = start_and_stop_as(65534, image.string());
    ASSERT_TRUE(first.starts_with("0 ")) << first << "\n" << engine_log();
    const fs::path first_folder = first.substr(2);
    std::ofstream(first_folder / "found.txt") << "the first user's results";
    const std::string second = start_and_stop_as(65533, image.string());
    ASSERT_TRUE(second.starts_with("0 ")) << second << "\n" << engine_log();
    const fs::path second_folder = second.substr(2);

    EXPECT_EQ(first_folder.parent_path(), data_folder() / "Rescue 1");
    EXPECT_EQ(second_folder.parent_path(), data_folder() / "Rescue 1");
    EXPECT_NE(first_folder, second_folder);
    struct stat first_info {}, second_info {};
    ASSERT_EQ(::stat(first_folder.c_str(), &first_info), 0);
    ASSERT_EQ(::stat(second_folder.c_str(), &second_info), 0);
    EXPECT_EQ(first_info.st_uid, 65534u);
    EXPECT_EQ(second_info.st_uid, 65533u);
    EXPECT_EQ(second_info.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(second_folder / "found.txt"));

    // A folder of that name that is not the user's own is refused, not shared.
    fs::remove_all(second_folder);
    fs::create_directory_symlink(first_folder, second_folder);
    const std::string refused = start_and_stop_as(65533, image.string());
    EXPECT_TRUE(refused.starts_with(fmt::format("3305 cannot create {}: ", second_folder.string()))) << refused;
    EXPECT_TRUE(no_vm_left());
    EXPECT_FALSE(workspace_claimed(image));
}

// A btrfs image made from the folder trees/<name>, which `fill` fills.
fs::path make_btrfs(const fs::path& host, const std::string& name,
                    const std::function<void(const fs::path&)>& fill) {
    const fs::path tree = host / "trees" / name;
    fs::create_directories(tree);
    fill(tree);
    const fs::path image = host / "images" / (name + ".img");
    fs::create_directories(image.parent_path());
    EXPECT_EQ(std::system(("truncate -s 128M '" + image.string() + "' && mkfs.btrfs -q -f --rootdir '" +
                           tree.string() + "' '" + image.string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    return image;
}

// A btrfs image whose files would raise rights if restored as they are: root's set-user-id and
// set-group-id programs and a program with file capabilities.
fs::path make_crafted_btrfs(const fs::path& host) {
    return make_btrfs(host, "crafted", [](const fs::path& tree) {
        for (const char* name : {"setuid", "setgid", "capable"})
            std::ofstream(tree / name) << "#!/bin/sh\nid\n";
        ::chmod((tree / "setuid").c_str(), 04755);
        ::chmod((tree / "setgid").c_str(), 02755);
        ::chmod((tree / "capable").c_str(), 0755);
        // A version-2 capability set: cap_setuid permitted and effective.
        const std::uint32_t caps[5] = {0x02000001u, 1u << 7, 0, 0, 0};
        ::setxattr((tree / "capable").c_str(), "security.capability", caps, sizeof caps, 0);
    });
}

bool have_btrfs_tools() {
    return std::system("command -v mkfs.btrfs >/dev/null && command -v btrfs >/dev/null") == 0;
}

// Restored as they are by a guest job into the workspace, the crafted files would hand the
// workspace's user (and anyone who reaches the folder) root's rights. What the guest writes
// belongs to the rescue's user and carries no set-user-id, set-group-id or file capabilities;
// the share is nosuid and nodev in the guest; and a second user finds no way to the workspace
// through the VM's folder, where nothing of the share is mounted on the host's side.
TEST_F(Workspace, WhatTheGuestWritesBelongsToTheUserAndRaisesNoRights) {
    SKIP_WITHOUT_RESCUES();
    if (!have_btrfs_tools()) GTEST_SKIP() << "needs btrfs-progs";
    const auto image = make_crafted_btrfs(host_.path());
    fs::permissions(host_.path(), fs::perms(0755));
    fs::permissions(image.parent_path(), fs::perms(0755));
    fs::permissions(image, fs::perms(0644));
    start_engine();

    // The rescue's user runs the restore and keeps the rescue until the checks are done.
    const std::string text =
        rescue_as_user(65534, image, [&](qvwin::PipeConnection& conn, const fs::path&) {
            return run_job(conn, {{"destination", "/run/kestrelvane/host-share/out"},
                                  {"device", "/dev/nbd0"},
                                  {"kind", "btrfs_restore"}});
        });
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text << "\n" << engine_log();
    const fs::path workspace = text.substr(0, newline);
    EXPECT_NE(text.substr(newline + 1), "running");
    EXPECT_FALSE(text.substr(newline + 1).starts_with("refused")) << text;

    std::size_t files = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(workspace / "out", ec)) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        files += S_ISREG(info.st_mode) ? 1 : 0;
        EXPECT_EQ(info.st_uid, 65534u) << entry.path();
        EXPECT_EQ(info.st_gid, 65534u) << entry.path();
        EXPECT_EQ(info.st_mode & 06000, 0u) << entry.path();
        // A restored program keeps its own mode, less the set-id bits.
        if (S_ISREG(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 0777, 0755u) << entry.path();
        }
        EXPECT_LT(::lgetxattr(entry.path().c_str(), "security.capability", nullptr, 0), 0) << entry.path();
    }
    EXPECT_EQ(files, 3u) << text;

    const pid_t agent = guest_agent_pid(host_.path());
    ASSERT_GT(agent, 0);
    std::string share_mount;
    std::istringstream guest_mounts(file_text(fmt::format("/proc/{}/mountinfo", agent)));
    for (std::string line; std::getline(guest_mounts, line);)
        if (line.find(" /run/kestrelvane/host-share ") != std::string::npos) share_mount = line;
    EXPECT_NE(share_mount.find("nosuid"), std::string::npos) << share_mount;
    EXPECT_NE(share_mount.find("nodev"), std::string::npos) << share_mount;
    EXPECT_NE(share_mount.find("idmapped"), std::string::npos) << share_mount;

    const auto vm = only_vm_folder();
    ASSERT_TRUE(vm);
    EXPECT_EQ(fs::status(*vm).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(file_text("/proc/self/mountinfo").find((*vm / "plan9").string()), std::string::npos);
    // The user opens the workspace to others; the folder above it still shuts them out.
    fs::permissions(workspace, fs::perms(0755));
    fs::permissions(workspace.parent_path(), fs::perms(0700));
    const fs::path through_vm = *vm / "plan9" / "workspace" / "out";
    pid_t other = ::fork();
    if (other == 0) {
        if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(2);
        ::_exit(::opendir(through_vm.c_str()) == nullptr && ::opendir(workspace.c_str()) == nullptr ? 0 : 1);
    }
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second user reached the workspace";
}

// The NTFS file system of a second disk image, owned by `uid`, served by ntfs-3g (FUSE) at
// `mount_point` as that user's; taken down lazily on the way out.
struct UsersNtfsDisk {
    UsersNtfsDisk(const fs::path& image, const fs::path& at, uid_t uid) : mount_point(at) {
        fs::create_directories(mount_point);
        const std::string made = fmt::format(
            "truncate -s 16M '{0}' && mkntfs -F -Q -q '{0}' >/dev/null 2>&1 && chown {1}:{1} '{0}' "
            "&& "
            "ntfs-3g -o uid={1},gid={1} '{0}' '{2}'",
            image.string(), uid, mount_point.string());
        mounted = std::system(made.c_str()) == 0;
    }
    ~UsersNtfsDisk() {
        if (mounted) std::system(("umount -l '" + mount_point.string() + "'").c_str());
    }
    UsersNtfsDisk(const UsersNtfsDisk&) = delete;
    UsersNtfsDisk& operator=(const UsersNtfsDisk&) = delete;
    fs::path mount_point;
    bool mounted = false;
};

// Results saved to a second disk that ntfs-3g serves: no VM can take that folder as its share,
// so the start is refused before any VM, in the user's words and not with the compute service's.
TEST_F(Workspace, AWorkspaceOnAFuseDiskIsRefusedBeforeTheVmInTheUsersWords) {
    SKIP_WITHOUT_RESCUES();
    if (std::system("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null") != 0)
        GTEST_SKIP() << "needs mkntfs and ntfs-3g";
    const auto image = make_source("to-second-disk", {{"a.txt", "a"}});
    fs::permissions(host_.path(), fs::perms(0755));
    UsersNtfsDisk second(host_.path() / "second-disk.img", host_.path() / "second-disk", 65534);
    ASSERT_TRUE(second.mounted);
    start_engine();

    auto app = connect_as(65534, kRescuePipe);
    const std::string workspace = (second.mount_point / "results").string();
    auto refused = start_rescue(app, image.string(), {}, workspace);
    EXPECT_EQ(refused.code, status_number(StatusCode::Refused));
    EXPECT_EQ(refused.error, "cannot write to the workspace " + workspace +
                                 ": "
                                 "不能把结果放在这个文件夹：它所在的磁盘不能交给恢复用的虚拟机写入。"
                                 "请换一个文件夹（例如“文档”里的文件夹）。");
    EXPECT_EQ(refused.field("reason"), "workspaceNotShareable");
    const std::string log = engine_log();
    EXPECT_EQ(log.find("Starting rescue"), std::string::npos) << log;
    EXPECT_NE(log.find("the workspace " + workspace + " cannot be shared into the VM: "),
              std::string::npos)
        << log;
}

// The user's own image restored into their own workspace, where they made links first: a link
// inside the destination leads nowhere (the guest's root would run a library the image names in
// /etc/ld.so.preload), and a destination that is or passes through a link is refused.
TEST_F(Workspace, AJobWritesNothingOutsideTheShareThroughALink) {
    SKIP_WITHOUT_RESCUES();
    if (!have_btrfs_tools()) GTEST_SKIP() << "needs btrfs-progs";
    const auto image = make_btrfs(host_.path(), "preload", [](const fs::path& tree) {
        fs::create_directories(tree / "x" / "etc");
        std::ofstream(tree / "x" / "etc" / "ld.so.preload") << "/no-such-library.so\n";
        std::ofstream(tree / "kept.txt") << "restored";
    });
    fs::permissions(host_.path(), fs::perms(0755));
    fs::permissions(image.parent_path(), fs::perms(0755));
    fs::permissions(image, fs::perms(0644));
    start_engine();

    const std::string share = "/run/kestrelvane/host-share";
    struct Attack {
        const char* what;
        qvproto::TextMap job;
    };
    const Attack attacks[] = {
        {"a link inside the destination",
         {{"kind", "btrfs_restore"}, {"destination", share + "/out"}}},
        {"a destination that is a link",
         {{"kind", "btrfs_restore"}, {"destination", share + "/to-root"}}},
        {"a destination inside a link",
         {{"kind", "btrfs_restore"}, {"destination", share + "/to-root/etc"}}},
        {"a link to a folder of the share",
         {{"kind", "btrfs_restore"}, {"destination", share + "/to-out"}}},
        {"an image inside a link",
         {{"kind", "ddrescue"},
          {"image", share + "/to-root/disk.img"},
          {"mapfile", share + "/disk.map"}}},
        {"a result image inside a link",
         {{"kind", "recover"}, {"mode", "carve"}, {"image", share + "/to-root/r.img"}}},
    };
    const std::string text =
        rescue_as_user(65534, image, [&](qvwin::PipeConnection& conn, const fs::path& workspace) {
            fs::create_directories(workspace / "out");
            fs::create_directory_symlink("/", workspace / "out" / "x");
            fs::create_directory_symlink("/", workspace / "to-root");
            fs::create_directory_symlink("out", workspace / "to-out");
            std::string states;
            for (const Attack& attack : attacks) {
                qvproto::TextMap job = attack.job;
                job["device"] = "/dev/nbd0";
                states += std::string(attack.what) + ": " + run_job(conn, job) + "\n";
            }
            return states;
        });
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text << "\n" << engine_log();
    const fs::path workspace = text.substr(0, newline);
    std::istringstream states(text.substr(newline + 1));
    std::string state;
    std::getline(states, state);
    EXPECT_FALSE(state.find("refused") != std::string::npos) << state;
    for (std::size_t i = 1; i < std::size(attacks); ++i) {
        std::getline(states, state);
        EXPECT_NE(state.find(" must be inside the mounted host share"), std::string::npos) << state;
    }

    const pid_t agent = guest_agent_pid(host_.path());
    ASSERT_GT(agent, 0);
    EXPECT_FALSE(fs::exists(fmt::format("/proc/{}/root/etc/ld.so.preload", agent)));
    EXPECT_EQ(file_text(workspace / "out" / "kept.txt"), "restored");
    std::string share_mount;
    std::istringstream guest_mounts(file_text(fmt::format("/proc/{}/mountinfo", agent)));
    for (std::string line; std::getline(guest_mounts, line);)
        if (line.find(" " + share + " ") != std::string::npos) share_mount = line;
    EXPECT_NE(share_mount.find("nosymfollow"), std::string::npos) << share_mount;
}

// A launcher that was killed left its share binds in the host's mount table: the next engine
// start takes them down.
TEST_F(Workspace, AnEngineStartRemovesShareBindsAnEndedVmLeft) {
    SKIP_WITHOUT_RESCUES();
    const fs::path left = host_.path() / "vm" / "{left}" / "plan9" / "workspace";
    const fs::path folder = host_.path() / "someone's results";
    fs::create_directories(left);
    fs::create_directories(folder);
    ASSERT_EQ(::mount(folder.c_str(), left.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(folder.c_str(), (left / ".").c_str(), nullptr, MS_BIND, nullptr), 0);
    start_engine();
    const std::string mounts = file_text("/proc/self/mountinfo");
    if (mounts.find(left.string()) != std::string::npos) ::umount2(left.c_str(), MNT_DETACH);
    EXPECT_EQ(mounts.find(left.string()), std::string::npos);
    EXPECT_NE(engine_log().find("Removed 2 share bind(s) that an ended VM had left"), std::string::npos) << engine_log();
    fs::remove_all(host_.path() / "vm" / "{left}");
}

// The errno a file operation gets in the guest's own mount namespace, as the guest's root does
// it; 0 when it succeeded.
int errno_in_guest(pid_t agent, const std::function<int()>& operation) {
    pid_t child = ::fork();
    if (child == 0) {
        // As the guest's root: in its user namespace too.
        const int users = ::open(fmt::format("/proc/{}/ns/user", agent).c_str(), O_RDONLY | O_CLOEXEC);
        const int ns = ::open(fmt::format("/proc/{}/ns/mnt", agent).c_str(), O_RDONLY | O_CLOEXEC);
        if (users < 0 || ns < 0 || ::setns(users, CLONE_NEWUSER) != 0 || ::setns(ns, CLONE_NEWNS) != 0 ||
            ::setresgid(0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 || ::setresuid(0, 0, 0) != 0)
            ::_exit(255);
        ::_exit(operation() == 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// An image source in the folder the guest writes its results to (the app images a disk into its
// results folder and recovers from the image), under more than one name there: the guest reads
// it under each name and writes beside it, but changes it under none, not even through a hard
// link of its own or one its owner makes after the start.
TEST_F(Workspace, AnImageSourceInsideTheWorkspaceIsReadOnlyToTheGuestUnderEveryName) {
    SKIP_WITHOUT_RESCUES();
    const fs::path workspace = host_.path() / "results" / "ws";
    fs::create_directories(workspace / "images");
    fs::create_directories(workspace / "deep" / "er");
    const fs::path image = workspace / "images" / "inner.img";
    fs::rename(make_source("inner", {{"a.txt", "a"}}), image);
    fs::create_hard_link(image, workspace / "images" / "second.img");
    fs::create_hard_link(image, workspace / "deep" / "er" / "third.img");
    const std::string before = sha256_of_file(image);
    start_engine();
    auto app = connect();
    auto started = start_rescue(app, image.string(), {}, workspace.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log();
    const pid_t agent = guest_agent_pid(host_.path());
    ASSERT_GT(agent, 0);
    const std::string share = "/run/kestrelvane/host-share";

    const std::string alias = share + "/images/alias.img";
    for (const std::string name : {"images/inner.img", "images/second.img", "deep/er/third.img"}) {
        SCOPED_TRACE(name);
        const std::string path = share + "/" + name;
        auto opened = [&](int flags) {
            return [&, flags] {
                const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
                return fd < 0 ? -1 : ::close(fd);
            };
        };
        struct Attack {
            const char* what;
            std::function<int()> operation;
            int expected;
        };
        const Attack attacks[] = {
            {"read", opened(O_RDONLY), 0},
            // The file is immutable besides: that refusal comes first where the kernel checks it
            // first.
            {"write", opened(O_WRONLY), EPERM},
            {"read and write", opened(O_RDWR), EPERM},
            {"truncate at open", opened(O_WRONLY | O_TRUNC), EROFS},
            {"append", opened(O_WRONLY | O_APPEND), EPERM},
            {"truncate", [&] { return ::truncate(path.c_str(), 0); }, EPERM},
            {"a hard link of its own", [&] { return ::link(path.c_str(), alias.c_str()); }, EXDEV},
            {"move aside", [&] { return ::rename(path.c_str(), (share + "/moved.img").c_str()); },
             EPERM},
            {"remove", [&] { return ::unlink(path.c_str()); }, EPERM},
        };
        for (const Attack& attack : attacks)
            EXPECT_EQ(errno_in_guest(agent, attack.operation), attack.expected) << attack.what;

        // Through the agent: read in full, never written.
        auto hashed = ask_guest(app, "r1", qvproto::GuestOp::hashFile, {{"path", path}});
        EXPECT_TRUE(hashed.ok) << hashed.error;
        EXPECT_EQ(hashed.guest_form()["digest"], before);
        const std::string body = qvproto::encode_form({{"path", path}, {"truncate", "1"}}) + "\n\nwritten by the guest";
        auto written = ask(app, guest_request("r1", static_cast<std::uint16_t>(qvproto::GuestOp::writeFile), body, 1,
                                              ++guest_request_id_));
        EXPECT_FALSE(written.ok);
        EXPECT_NE(written.error.find("Read-only file system"), std::string::npos) << written.error;
    }

    // A name made after the start (a hard link the owner makes on the host) is no way in either:
    // the file itself is guarded for the whole rescue.
    const fs::path late = workspace / "late.img";
    const bool linked = ::link(image.c_str(), late.c_str()) == 0;
    EXPECT_FALSE(linked) << "a new name for the source was made";
    if (linked) {
        auto cut = ask_guest(app, "r1", qvproto::GuestOp::truncateFile,
                             {{"path", share + "/late.img"}, {"size", "8192"}});
        EXPECT_FALSE(cut.ok) << "the guest cut the source through its new name";
        fs::remove(late);
    }

    // The rest of the folder is the guest's to write.
    EXPECT_EQ(errno_in_guest(agent, [&] { return std::ofstream(share + "/images/found.txt") << "a result" ? 0 : -1; }), 0);
    EXPECT_EQ(file_text(workspace / "images" / "found.txt"), "a result");
    const auto answer = ask(app, app_request("stopRescue", {}, "r1"));
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(no_vm_left());
    EXPECT_EQ(sha256_of_file(image), before);
    EXPECT_FALSE(fs::exists(workspace / "images" / "alias.img"));
    EXPECT_EQ(fs::hard_link_count(image), 3u);
    // The read-only copies were the VM's own: the host's view of the folder never had them.
    EXPECT_EQ(file_text("/proc/self/mountinfo").find(workspace.string()), std::string::npos);
}

TEST_F(Workspace, ASourceThatNamesADeviceNodeIsRefused) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("device", {{"a.txt", "a"}});
    std::string loop = shell_output("losetup -f --show '" + image.string() + "'");
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    ASSERT_TRUE(loop.starts_with("/dev/loop")) << loop;
    struct Detach {
        std::string device;
        ~Detach() { std::system(("losetup -d " + device).c_str()); }
    } detach{loop};
    fs::create_symlink(detach.device, host_.path() / "looks-like.img");
    start_engine();
    auto app = connect();
    for (const std::string& source : {detach.device, (host_.path() / "looks-like.img").string()}) {
        auto refused = start_rescue(app, source);
        EXPECT_EQ(refused.code, status_number(StatusCode::Refused)) << source;
        EXPECT_EQ(refused.error, source + " is not a disk image file");
    }
    EXPECT_TRUE(no_vm_left());
}

}  // namespace
}  // namespace engine::testing
