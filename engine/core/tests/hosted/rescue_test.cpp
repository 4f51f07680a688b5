// Rescues on the real road: the rescue engine claims the source, opens it read-only, starts the
// rescue's own hosted VM with the workspace shared, serves the source through the block server
// and passes the app's guest requests to the real guest agent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "engine/vm/tests/vm_test_support.hpp"
#include "qvwin/disks/disk_claims.hpp"
#include "qvproto/engine_messages.hpp"

namespace engine::testing {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

// guest_request takes an operation as its bare 16-bit number, so the enum values are converted
// once here.
constexpr auto kPing = static_cast<std::uint16_t>(qvproto::GuestOp::ping);
constexpr auto kPrepare = static_cast<std::uint16_t>(qvproto::GuestOp::prepareStorage);
constexpr auto kAssemble = static_cast<std::uint16_t>(qvproto::GuestOp::assembleStorage);
constexpr auto kProbe = static_cast<std::uint16_t>(qvproto::GuestOp::probeStorage);
constexpr auto kListDirectory = static_cast<std::uint16_t>(qvproto::GuestOp::listDirectory);
constexpr auto kShutdown = static_cast<std::uint16_t>(qvproto::GuestOp::shutdown);
constexpr auto kAttachNbd = static_cast<std::uint16_t>(qvproto::GuestOp::attachNBD);

// Neither app's kind is turned away, unlike the "disk" kind in the refusal cases. Their ids differ
// from the Recovery app's, so a start by one of them does not replace a Recovery rescue.
const AppIdentity kOtherRecoveryApp{"com.kestrelvane.other", "Other", "recovery"};
const AppIdentity kThirdApp{"com.kestrelvane.third", "Third", "rescue"};

std::string form_body(const qvproto::TextMap& form) { return qvproto::encode_form(form); }

// The loop device behind a node of a VM's /dev ("loop3"), empty when there is none.
std::string rescue_loop_behind(const fs::path& node) {
    // st_rdev is the device the node stands for, whatever the node is called. Its /sys/dev/block
    // entry links to the kernel's own device folder, so a node nbd0 with the numbers 7:3 leads to
    // a path ending in loop3. A missing node, one that is no block device and an unreadable link
    // all give an empty string.
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
    std::error_code ec;
    auto target = fs::read_symlink(fmt::format("/sys/dev/block/{}:{}", major(st.st_rdev), minor(st.st_rdev)), ec);
    return ec ? "" : target.filename().string();
}

// A plain text search over this process's mount table, so a line counts whether root appears in it
// as the mount point or as the source.
bool host_mounts_under(const fs::path& root) {
    return file_text("/proc/self/mountinfo").find(root.string()) != std::string::npos;
}

// The claim's id is computed from the path text, so pass the same path that the engine was given
// as the source. An empty claim means that nobody holds the image.
bool image_claimed(const fs::path& image) { return !qvwin::read_claim(qvwin::claim_id(image.string())).empty(); }

// The request sent as another OS user (nobody) over a connection of its own; its reply's code.
std::int64_t code_as_other_user(const qvproto::JsonValue& request) {
    // Changing the user affects the whole process, so a child does it and the test keeps its own
    // rights. The child connects only after the change, so the engine sees the new user at the
    // other end. It returns 0 when the engine refused with NotOwner and the expected text, 2 when
    // the user could not be changed, 3 without a connection and 4 for a different reply.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group. The child leaves through _exit on each path, so it never runs the parent's exit
        // handlers or returns into the test.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto conn = qvwin::connect_pipe(kRescuePipe, 5000);
        if (!conn) ::_exit(3);
        auto reply = answer_of(call(*conn, request));
        ::_exit(reply.code == status_number(StatusCode::NotOwner) && reply.error == "Rescue r1 belongs to Recovery" ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit code and counts as -1, so it cannot pass for the
    // expected 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Rescue : public RescueEngine {};

TEST_F(Rescue, ServesTheSourceReadOnlyPassesGuestRequestsAndStopsAtOnce) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("known", {{"notes/hello.txt", "hello from the rescued disk\n"}});
    // Made before the engine starts, so that the check at the end of the test spans the whole
    // rescue.
    SourceUnchanged unchanged(image);
    const fs::path workspace = host_.path() / "results" / "first";
    // Other users may reach the pipe (as interactive users do).
    fs::permissions(host_.path(), fs::perms(0755));
    start_engine();

    auto watcher = connect();
    // The watcher subscribes before the rescue is started; later it could miss the "starting"
    // event.
    ASSERT_EQ(ask(watcher, app_request("watch")).code, 0);
    auto app = connect();
    // The sources are one text with a path on each line. The carriage return and the blank lines
    // after the path must be dropped, leaving a single source.
    auto started = start_rescue(app, image.string() + "\r\n\r\n   \n", {}, workspace.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log() << file_text(data_folder() / "guest-console-r1.log");
    EXPECT_EQ(started.rescue("id"), "r1");
    EXPECT_EQ(started.rescue("state"), "ready");
    EXPECT_EQ(started.rescue("hostSharePath"), workspace.string());
    // An event reads as kind, reason, rescue id and state. rescueChanged carries no reason, hence
    // its two spaces; rescueRemoved names one, such as "closed".
    EXPECT_EQ(events_until(watcher, "rescueChanged  r1 ready"),
              (std::vector<std::string>{"rescueChanged  r1 starting", "rescueChanged  r1 ready"}));
    EXPECT_TRUE(image_claimed(image));
    const auto vm = only_vm_folder();
    ASSERT_TRUE(vm);

    // The app's request id comes back unchanged: the request went through untouched.
    auto prepared = ask(app, guest_request("r1", kPrepare, form_body({{"lvm", "0"}, {"policy", "readonly"}, {"zfs", "0"}}),
                                           1, 4242));
    ASSERT_TRUE(prepared.ok) << prepared.error;
    EXPECT_EQ(prepared.guest_number("requestID"), 4242);
    auto assembled = ask(app, guest_request("r1", kAssemble, form_body({{"policy", "readonly"}}), 1, 4243));
    ASSERT_TRUE(assembled.ok) << assembled.error;
    EXPECT_EQ(assembled.guest_form()["access_policy"], "readonly");
    auto probed = ask(app, guest_request("r1", kProbe, "", 0, 4244));
    ASSERT_TRUE(probed.ok) << probed.error;
    auto blocks = block_records(probed.guest_body());
    // Inside the guest the source is /dev/nbd0. Checking the label as well as the type shows that
    // it is this image, and ro=1 that the guest itself sees a read-only device.
    ASSERT_EQ(blocks.count("/dev/nbd0"), 1u) << probed.guest_body();
    EXPECT_EQ(blocks["/dev/nbd0"]["id_type"], "ext4");
    EXPECT_EQ(blocks["/dev/nbd0"]["id_label"], "known");
    EXPECT_EQ(blocks["/dev/nbd0"]["ro"], "1");
    // Looked up while the VM runs, because the node disappears with the VM's folder. The name is
    // checked as well: an empty binding would make the wait for its release below meaningless.
    const LoopBinding loop = loop_binding(rescue_loop_behind(*vm / "dev" / "nbd0"));
    EXPECT_TRUE(loop.name.starts_with("loop")) << loop.name;

    // Bodies up to 16384 bytes pass; a guest refusal comes back with the guest's own status.
    const std::string long_path = "path=/" + std::string(16384 - 6, 'a');
    // "path=/" is 6 bytes and the 16378 letters fill the body to exactly 16384. This request must
    // fail, but not with BadRequest, which is the engine's answer to the body one letter longer,
    // at 16385 bytes.
    auto largest = ask(app, guest_request("r1", kListDirectory, long_path, 1, 4245));
    EXPECT_NE(largest.code, status_number(StatusCode::BadRequest)) << largest.error;
    EXPECT_NE(largest.code, 0) << "a path of 16378 bytes was listed";
    auto too_large = ask(app, guest_request("r1", kListDirectory, long_path + "a", 1, 4246));
    EXPECT_EQ(too_large.code, status_number(StatusCode::BadRequest));
    EXPECT_EQ(too_large.error, "request body of 16385 bytes: at most 16384 (write in pieces)");
    // These two operations are turned down by name even for the rescue's owner, with Refused and
    // not with a status from the guest.
    for (auto [command, name] : {std::pair{kShutdown, "shutdown"}, std::pair{kAttachNbd, "attachNBD"}}) {
        auto refused = ask(app, guest_request("r1", command, "", 0, 4247));
        EXPECT_EQ(refused.code, status_number(StatusCode::Refused));
        EXPECT_EQ(refused.error, fmt::format("{} is not available to apps", name));
    }
    // Only the app that started it, as the same OS user, may use or stop it.
    EXPECT_EQ(code_as_other_user(guest_request("r1", kPing, "", 0, 1)), 0);
    EXPECT_EQ(code_as_other_user(app_request("stopRescue", {}, "r1")), 0);
    auto foreign = ask(app, app_request("stopRescue", kOtherRecoveryApp, "r1"));
    EXPECT_EQ(foreign.code, status_number(StatusCode::NotOwner));
    EXPECT_EQ(foreign.error, "Rescue r1 belongs to Recovery");
    EXPECT_EQ(foreign.field("owner"), "com.kestrelvane.recovery");
    EXPECT_EQ(foreign.field("ownerName"), "Recovery");
    // The refused stops must have left the rescue running, so its owner can still reach the guest.
    EXPECT_TRUE(ask(app, guest_request("r1", kPing, "", 0, 4248)).ok);

    auto stopped = ask(app, app_request("stopRescue", {}, "r1"));
    EXPECT_TRUE(stopped.ok) << stopped.error;
    // At once: the VM, its devices and the claim are gone when the reply comes.
    EXPECT_TRUE(!fs::exists(*vm)) << *vm;
    EXPECT_FALSE(image_claimed(image));
    // The VM's folder and the claim are checked without a wait, but the loop device is given time:
    // the kernel may let go of it shortly after its last user has closed it.
    EXPECT_TRUE(wait_until([&] { return !still_bound(loop); })) << loop.name << " is still bound";
    EXPECT_FALSE(host_mounts_under(host_.path()));
    EXPECT_EQ(events_until(watcher, "rescueRemoved closed r1 stopping"),
              (std::vector<std::string>{"rescueChanged  r1 stopping", "rescueRemoved closed r1 stopping"}));
    // A second stop is answered with NotFound and not as a success, since the id is gone with the
    // rescue.
    auto again = ask(app, app_request("stopRescue", {}, "r1"));
    EXPECT_EQ(again.code, status_number(StatusCode::NotFound));
    EXPECT_EQ(again.error, "No rescue r1");
    unchanged.expect_held(engine_log());
}

TEST_F(Rescue, ReadsListsAndHashesFilesOfTheMountedVolumeAndRunsAJob) {
    SKIP_WITHOUT_RESCUES();
    // The first line is 17 bytes, so the file has 300017 bytes and cannot be read in one piece of
    // 131072.
    const std::string note = "the rescued note\n" + std::string(300'000, 'n');
    const auto image = make_source("files", {{"docs/note.txt", note}, {"top.txt", "top"}}, 24);
    // Hashed on the host from the file the image was filled with, so the guest's digest is
    // compared with a value it had no part in.
    const std::string note_sha = sha256_of_file(host_.path() / "trees" / "files" / "docs" / "note.txt");
    SourceUnchanged unchanged(image);
    start_engine();
    auto app = connect();
    auto started = start_rescue(app, image.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log();
    auto guest = [&](qvproto::GuestOp op, const qvproto::TextMap& form) { return ask_guest(app, "r1", op, form); };
    ASSERT_TRUE(prepare_read_only(app, "r1"));
    ASSERT_TRUE(guest(qvproto::GuestOp::probeStorage, {}).ok);

    const std::string target = "/run/kestrelvane/rescue/case1";
    auto mounted = mount_source_read_only(app, "r1", target);
    ASSERT_TRUE(mounted.ok) << mounted.error;
    EXPECT_EQ(mounted.guest_form()["last_label"], "files");
    auto listing = guest(qvproto::GuestOp::listDirectoryDetailed, {{"path", target + "/docs"}});
    ASSERT_TRUE(listing.ok) << listing.error;
    EXPECT_NE(listing.guest_body().find("name=note.txt"), std::string::npos) << listing.guest_body();
    std::string read;
    // Each offset is the number of bytes received so far, so pieces shorter than asked for still
    // join up. With full pieces the reads begin at 0, 131072 and 262144, and the last returns
    // 37873 bytes. An empty piece has to fail the test, because the loop would otherwise ask for
    // the same offset forever.
    while (read.size() < note.size()) {
        auto piece = guest(qvproto::GuestOp::readFile, {{"length", "131072"},
                                                        {"offset", std::to_string(read.size())},
                                                        {"path", target + "/docs/note.txt"}});
        ASSERT_TRUE(piece.ok) << piece.error;
        ASSERT_FALSE(piece.guest_body().empty());
        read += piece.guest_body();
    }
    // Compared as a bool, so that a failure prints one short line and not both texts of 300 KB.
    EXPECT_TRUE(read == note) << "the bytes read differ from the file";
    auto hashed = guest(qvproto::GuestOp::hashFile, {{"path", target + "/docs/note.txt"}});
    ASSERT_TRUE(hashed.ok) << hashed.error;
    EXPECT_EQ(hashed.guest_form()["digest"], note_sha);

    auto job = guest(qvproto::GuestOp::startJob, {{"device", "/dev/nbd0"}, {"kind", "signature_scan"}, {"length", "0"}});
    ASSERT_TRUE(job.ok) << job.error;
    qvproto::TextMap status;
    // Polls until the state is something other than "running". A reply without a state ends the
    // wait too, and the check for "finished" below then fails and prints the job's log.
    ASSERT_TRUE(wait_until(
        [&] {
            status = guest(qvproto::GuestOp::jobStatus, {}).guest_form();
            return status["state"] != "running";
        },
        60s));
    EXPECT_EQ(status["state"], "finished") << status["log_tail"];

    ASSERT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(no_vm_left());
    EXPECT_FALSE(image_claimed(image));
    unchanged.expect_held(engine_log());
}

TEST_F(Rescue, RefusesStartsItMustNotMakeBeforeAnythingRuns) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("refused", {{"a.txt", "a"}});
    const std::string before = sha256_of_file(image);
    start_engine();
    auto app = connect();
    std::string seventeen;
    // One more than the limit of 16. None of these files exists, yet the expected answer is the
    // limit, so the sources have to be counted before they are opened.
    for (int i = 0; i < 17; ++i) seventeen += fmt::format("/nowhere/disk{}.img\n", i);
    struct Case {
        std::string what;
        AppIdentity app;
        std::vector<std::pair<std::string, std::string>> arguments;
        std::int64_t code;
        std::string error;
    };
    const AppIdentity disk_app{"com.kestrelvane.disks", "Disks", "disk"};
    // An app written as {} is the default identity, the Recovery app, so only the first case can
    // fail because of the app. The code and the text are both compared in full, which tells apart
    // cases that share BadRequest.
    const std::vector<Case> cases{
        {"not a recovery app", disk_app, {{"sources", image.string()}}, status_number(StatusCode::Refused),
         "Rescues are for the Data Recovery apps (rescue engine)"},
        {"no sources", {}, {}, status_number(StatusCode::BadRequest), "No sources"},
        {"blank sources", {}, {{"sources", " \r\n\n \t\n"}}, status_number(StatusCode::BadRequest), "No sources"},
        {"seventeen sources", {}, {{"sources", seventeen}}, status_number(StatusCode::LimitReached), "At most 16 sources"},
        {"a drive text", {}, {{"sources", "C:"}}, status_number(StatusCode::BadRequest), "not a disk or an image file: C:"},
        {"a word", {}, {{"sources", "x"}}, status_number(StatusCode::BadRequest), "not a disk or an image file: x"},
        {"a device path", {}, {{"sources", "\\\\.\\C:"}}, status_number(StatusCode::BadRequest), "not a disk or an image file: \\\\.\\C:"},
        {"a relative workspace", {}, {{"sources", image.string()}, {"workspace", "results"}}, status_number(StatusCode::BadRequest),
         "the workspace must be an absolute path: results"},
    };
    for (const auto& c : cases) {
        auto refused = ask(app, app_request("startRescue", c.app, std::nullopt, c.arguments));
        EXPECT_EQ(refused.code, c.code) << c.what;
        EXPECT_EQ(refused.error, c.error) << c.what;
    }
    auto unknown = ask(app, app_request("stopRescue", {}, "r9"));
    EXPECT_EQ(unknown.code, status_number(StatusCode::NotFound));
    EXPECT_EQ(unknown.error, "No rescue r9");
    EXPECT_FALSE(image_claimed(image));
    // The folder itself may exist as long as no VM is in it. Its existence is tested first because
    // is_empty throws on a missing path.
    EXPECT_FALSE(fs::exists(host_.path() / "vm") && !fs::is_empty(host_.path() / "vm"));
    // No rescue was made, so no id was used.
    const std::string log = engine_log();
    // These refusals must come before a rescue is created. That differs from a start that fails
    // later, which uses up an id and sends events.
    EXPECT_EQ(log.find("Starting rescue"), std::string::npos) << log;
    EXPECT_EQ(sha256_of_file(image), before);
}

TEST_F(Rescue, TwoRunAtOnceTheSameAppReplacesItsOwnAndEndsWithItsConnectionOrTheEngine) {
    SKIP_WITHOUT_RESCUES();
    const auto first = make_source("first", {{"one.txt", "1"}});
    const auto second = make_source("second", {{"two.txt", "2"}});
    SourceUnchanged first_unchanged(first);
    SourceUnchanged second_unchanged(second);
    start_engine();
    auto watcher = connect();
    ASSERT_EQ(ask(watcher, app_request("watch")).code, 0);

    auto app = connect();
    ASSERT_TRUE(start_rescue(app, first.string()).ok) << engine_log();
    // A disk a rescue holds is refused to any other start, which unwinds.
    auto other = connect();
    // This start gets as far as an id, r2, before the claim stops it. It therefore shows up among
    // the events as starting, stopping and removed, and the next rescue is r3.
    auto taken = start_rescue(other, first.string(), kOtherRecoveryApp);
    EXPECT_EQ(taken.code, status_number(StatusCode::HeldByRescue)) << taken.error;
    EXPECT_EQ(taken.error, first.string() + " is being recovered by Recovery");
    EXPECT_EQ(taken.field("engine"), "rescue");
    EXPECT_EQ(taken.field("owner"), "com.kestrelvane.recovery");
    auto other_started = start_rescue(other, second.string(), kOtherRecoveryApp);
    ASSERT_TRUE(other_started.ok) << other_started.error;
    EXPECT_EQ(other_started.rescue("id"), "r3");
    // Without a workspace the rescue shares the default folder of its slot.
    EXPECT_EQ(other_started.rescue("hostSharePath"), (data_folder() / "Rescue 2" / "workspace").string());
    auto third = connect();
    // Both slots are taken by now. The path does not exist, but the limit is what the app hears
    // about, and no id is spent: the next start gets r4.
    auto refused = start_rescue(third, "/nowhere/third.img", kThirdApp);
    EXPECT_EQ(refused.code, status_number(StatusCode::LimitReached));
    EXPECT_EQ(refused.error, "At most 2 rescues run at once");

    // The same app again, on another connection: its first rescue ends as replaced, slot 1 is free again.
    auto again = connect();
    // Both starts name the same image, so r1 must have given up its claim before r4 can take it.
    // The event order below shows this: r1 is removed as "replaced" before r4 is starting.
    auto replacing = start_rescue(again, first.string());
    ASSERT_TRUE(replacing.ok) << replacing.error;
    EXPECT_EQ(replacing.rescue("id"), "r4");
    EXPECT_EQ(replacing.rescue("hostSharePath"), (data_folder() / "Rescue 1" / "workspace").string());
    // The other app's connection closes: its rescue ends with it.
    other = qvwin::PipeConnection();
    // One sequence for the whole test: r1 starts, r2 fails on the held disk, r3 starts, r1 gives
    // way to r4, and r3 ends with its connection. The refused third app leaves no trace in it.
    const std::vector<std::string> expected{
        "rescueChanged  r1 starting", "rescueChanged  r1 ready",
        "rescueChanged  r2 starting", "rescueChanged  r2 stopping",
        "rescueRemoved closed r2 stopping", "rescueChanged  r3 starting",
        "rescueChanged  r3 ready",    "rescueChanged  r1 stopping",
        "rescueRemoved replaced r1 stopping", "rescueChanged  r4 starting",
        "rescueChanged  r4 ready",    "rescueChanged  r3 stopping",
        "rescueRemoved closed r3 stopping"};
    // Waiting for the last event also makes sure that r3 has ended before its claim is checked and
    // before the single remaining VM, that of r4, is looked up.
    EXPECT_EQ(events_until(watcher, expected.back()), expected);
    EXPECT_FALSE(image_claimed(second));
    EXPECT_TRUE(image_claimed(first));
    const auto vm = only_vm_folder();
    ASSERT_TRUE(vm);
    const LoopBinding loop = loop_binding(rescue_loop_behind(*vm / "dev" / "nbd0"));

    // The engine stops during a rescue: nothing of it stays behind.
    engine_->signal(SIGTERM);
    // The exit code 0 shows that the engine handled the signal and shut down by itself; a process
    // killed by SIGTERM has no normal exit code.
    auto done = engine_->wait_for(30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->exit_code, 0);
    EXPECT_TRUE(no_vm_left());
    EXPECT_FALSE(image_claimed(first));
    // The binding may be empty here, as its name is not checked in this test; there is then no
    // loop device to wait for.
    EXPECT_TRUE(loop.empty() || wait_until([&] { return !still_bound(loop); })) << loop.name;
    EXPECT_FALSE(host_mounts_under(host_.path()));
    const std::string log = engine_log();
    // The log tells the two endings apart: r4 ended because the engine stopped, r3 because its
    // app's connection closed.
    EXPECT_NE(log.find("Stopping rescue r4 (engineStopped)"), std::string::npos) << log;
    EXPECT_NE(log.find("r3: the app went away, ending the rescue"), std::string::npos) << log;
    first_unchanged.expect_held(log);
    second_unchanged.expect_held(log);
}

// Two OS users with the same app: a start of the one never ends the other's rescue, each hears
// only of their own rescues (root of every one), and the logs that name them are closed to both.
TEST_F(Rescue, OneUsersRescueIsTheirsAlone) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("theirs", {{"a.txt", "a"}});
    // The other users must be able to pass through this folder to reach the engine's pipe.
    fs::permissions(host_.path(), fs::perms(0755));
    start_engine();
    // One watcher for root and one for each of the two users, all subscribed before the first
    // start so that each list of events is complete.
    auto root_watch = connect();
    auto first_watch = connect_as(65534, kRescuePipe);
    auto second_watch = connect_as(65533, kRescuePipe);
    for (auto* watch : {&root_watch, &first_watch, &second_watch})
        ASSERT_EQ(ask(*watch, app_request("watch")).code, 0);

    auto first = connect_as(65534, kRescuePipe);
    auto started = start_rescue(first, image.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log();
    auto second = connect_as(65533, kRescuePipe);
    // The second user names the same app as the first. For a single user such a start would
    // replace the running rescue; here it fails on its missing image as r2 and must leave r1
    // alone.
    auto failed = start_rescue(second, "/nowhere/missing.img");
    EXPECT_FALSE(failed.ok);
    auto own = ask(first, app_request("listDrives"));
    EXPECT_EQ(listed(own, "rescues"), std::vector<std::string>{"r1 ready"});
    EXPECT_EQ(engine_log().find("Stopping rescue r1"), std::string::npos) << engine_log();
    EXPECT_TRUE(ask(first, app_request("stopRescue", {}, "r1")).ok);

    const std::vector<std::string> first_events{
        "rescueChanged  r1 starting", "rescueChanged  r1 ready", "rescueChanged  r1 stopping",
        "rescueRemoved closed r1 stopping"};
    const std::vector<std::string> second_events{"rescueChanged  r2 starting",
                                                 "rescueChanged  r2 stopping",
                                                 "rescueRemoved closed r2 stopping"};
    EXPECT_EQ(events_until(first_watch, first_events.back()), first_events);
    EXPECT_EQ(events_until(second_watch, second_events.back()), second_events);
    // Root hears of both users in the order things happened. r2 came and went while r1 was ready,
    // so its three events belong between the first two and the last two of r1, seven in all.
    std::vector<std::string> all{first_events.begin(), first_events.begin() + 2};
    all.insert(all.end(), second_events.begin(), second_events.end());
    all.insert(all.end(), first_events.begin() + 2, first_events.end());
    EXPECT_EQ(events_until(root_watch, all.back()), all);
    // Only the bits for other users are tested; the group's bits are left open.
    for (const char* log : {"engine.log", "guest-console-r1.log"})
        EXPECT_EQ(fs::status(data_folder() / log).permissions() & fs::perms::others_all,
                  fs::perms::none)
            << log;
}

// One user holds one of the two rescue slots, whatever app names it gives: another user's
// rescue still starts.
TEST_F(Rescue, OneUserHoldsOneRescueSlotWhateverAppsItNames) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("slots", {{"a.txt", "a"}});
    const auto other = make_source("slots2", {{"a.txt", "b"}});
    fs::permissions(host_.path(), fs::perms(0755));
    start_engine();
    auto first = connect_as(65534, kRescuePipe);
    auto held = start_rescue(first, image.string());
    ASSERT_TRUE(held.ok) << held.error << "\n" << engine_log();
    auto again = connect_as(65534, kRescuePipe);
    // Another app id means that this is no replacement, the image is a different one, and one of
    // the two slots is still free. That leaves the limit of one rescue per user as the reason for
    // the refusal.
    auto refused = start_rescue(again, other.string(), AppIdentity{"com.kestrelvane.second", "Second", "recovery"});
    EXPECT_EQ(refused.code, status_number(StatusCode::LimitReached)) << refused.error;
    EXPECT_EQ(refused.field("reason"), "rescueSlotsTaken");
    auto neighbour = connect_as(65533, kRescuePipe);
    // Uses the image that was just refused to the first user, so it also shows that the refused
    // start kept no claim on it.
    auto started = start_rescue(neighbour, other.string());
    EXPECT_TRUE(started.ok) << started.error << "\n" << engine_log();
}

TEST_F(Rescue, RefusesAWorkspaceOnASourceDiskAlsoThroughALink) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("holder", {{"a.txt", "a"}});
    // The image is mounted on the host before the engine starts, so that there is a folder lying
    // on the very disk that is to be recovered.
    MountedTestDisk disk(host_.path(), image);
    ASSERT_TRUE(disk.mounted) << disk.loop;
    fs::create_directories(host_.path() / "elsewhere");
    fs::create_directories(disk.mount_point / "results");
    fs::create_directory_symlink(disk.mount_point / "results", host_.path() / "elsewhere" / "link");
    start_engine();
    auto app = connect();
    // The first workspace does not exist yet, so its disk has to be found through a parent folder
    // that does. The second lies on another file system by its own path and reaches the source
    // only through the link. The error names the path as given, not the link's target.
    for (const auto& workspace : {disk.mount_point / "new" / "ws", host_.path() / "elsewhere" / "link"}) {
        auto refused = start_rescue(app, "\\\\.\\PhysicalDrive0", {}, workspace.string());
        EXPECT_EQ(refused.code, status_number(StatusCode::Refused)) << workspace;
        EXPECT_EQ(refused.error, fmt::format("the workspace {} is on disk 0, which is being recovered", workspace.string()));
        EXPECT_EQ(refused.field("reason"), "workspaceOnSource");
    }
    EXPECT_FALSE(fs::exists(disk.mount_point / "new")) << "nothing was made on the source";
    // The refusal comes before the disk is claimed, and no folder was created on it while the
    // workspace was being checked.
    EXPECT_TRUE(qvwin::read_claim("disk0").empty());
    EXPECT_EQ(engine_log().find("Starting rescue"), std::string::npos);
}

// A start that fails after the rescue was announced ends it again: nothing stays claimed or
// running, and the app gets the failing step's own text.
struct HalfWayCase {
    std::string what;
    // NAME=value entries for the engine's environment, which make a chosen step of the start fail.
    std::vector<std::string> environment;
    std::string scenario;  // a scripted guest instead of the project's guest image
    // Only the beginning of the error is fixed; what follows the prefix is left open.
    std::string error_start;
};

// GoogleTest finds this function through the type's namespace and prints the case's name where it
// would otherwise dump the raw bytes of the struct.
void PrintTo(const HalfWayCase& c, std::ostream* out) { *out << c.what; }

class RescueStartFailing : public RescueEngine, public ::testing::WithParamInterface<HalfWayCase> {};

TEST_P(RescueStartFailing, UnwindsEverything) {
    SKIP_WITHOUT_RESCUES();
    const auto& c = GetParam();
    const auto image = make_source("unwound", {{"a.txt", "a"}});
    const std::string before = sha256_of_file(image);
    // A copy, because the parameter is const and the guest's folder may have to be added. This
    // must happen before start_engine, which hands the environment to the new process.
    auto environment = c.environment;
    if (!c.scenario.empty())
        environment.push_back("KESTRELVANE_ENGINE_GUEST_DIR=" +
                              kvtest::make_scripted_guest_image(host_.path(), "scripted", c.scenario).string());
    start_engine(environment);
    auto watcher = connect();
    ASSERT_EQ(ask(watcher, app_request("watch")).code, 0);
    auto app = connect();
    auto failed = start_rescue(app, image.string());
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.code, status_number(StatusCode::Unavailable));
    EXPECT_TRUE(failed.error.starts_with(c.error_start)) << failed.error;
    // Both cases fail after the rescue was announced, so the watcher sees it start and go away
    // again but never sees it "ready".
    EXPECT_EQ(events_until(watcher, "rescueRemoved closed r1 stopping"),
              (std::vector<std::string>{"rescueChanged  r1 starting", "rescueChanged  r1 stopping",
                                        "rescueRemoved closed r1 stopping"}));
    EXPECT_FALSE(image_claimed(image));
    EXPECT_TRUE(no_vm_left());
    EXPECT_FALSE(host_mounts_under(host_.path()));
    EXPECT_EQ(sha256_of_file(image), before);
    const std::string log = engine_log();
    // The log must hold the very text the app received, not only a similar one.
    EXPECT_NE(log.find("Rescue r1 failed to start: " + failed.error), std::string::npos) << log;
    const auto listed = ask(app, app_request("listDrives"));
    const auto* rescues = qvproto::object_get(listed.value, "rescues");
    // The list must be present and empty. A missing list stops the test here, before the pointer
    // is used.
    ASSERT_NE(rescues, nullptr);
    EXPECT_TRUE(rescues->as_array()->empty());
}

// The first case fails while the VM is being created, so no guest ever runs. In the second the
// scripted guest does not listen, and the engine's wait is cut to 1 so that the test ends soon.
// The lambda makes "what" part of the test's name, so a new case may use only letters, digits and
// underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(
    Rescue, RescueStartFailing,
    ::testing::Values(HalfWayCase{"VmStartRefused", {"KESTRELVANE_HCS_TEST_CREATE_HRESULT=0x80070005"}, "",
                                  "HcsCreateComputeSystem failed: schema 2.1: "},
                      HalfWayCase{"GuestNeverAnswers", {"KESTRELVANE_TEST_GUEST_WAIT_S=1"}, "listen=0\n",
                                  "LinuxVellum did not answer: "}),
    [](const auto& param_info) { return param_info.param.what; });

}  // namespace
}  // namespace engine::testing
