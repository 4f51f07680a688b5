/*
 * Tests the engine's shared state in process, and its status command as a child process. Where
 * files, disks or registry entries matter, a TempHost comes first, and the engine is then built on
 * a folder inside it and its handlers are called directly. The event tests give one end of an
 * event_channel to add_watcher and read from the other what broadcasts and shutdown queued. The
 * disk tests change the machine, the claims or the age of probes between calls of
 * handle_list_disks, and the installation tests cover version keys, file trees and registered
 * apps.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <variant>

#include "engine/core/disk_list.hpp"
#include "engine/core/dispatcher.hpp"
#include "engine/core/engine_names.hpp"
#include "engine/core/engine_state.hpp"
#include "engine/core/greeting.hpp"
#include "engine/core/installation.hpp"
#include "engine/core/maintenance.hpp"
#include "engine/core/shutdown.hpp"
#include "engine/core/tests/engine_pipe_client.hpp"
#include "engine/core/tests/engine_process.hpp"
#include "qvwin/base/system_helpers.hpp"
#include "qvwin/disks/disk_claims.hpp"
#include "qvwin/disks/tests/fake_machine.hpp"
#include "qvwin/registry/registry.hpp"

namespace engine {
namespace {

using namespace std::chrono_literals;

// One folder serves as log folder and as both folder arguments, so a test finds engine.log next to
// the engine's data. The leading false makes it the disk apps' engine, not the rescue engine.
std::shared_ptr<EngineState> bare_engine(const std::filesystem::path& folder) {
    return engine_core_new(false, qvwin::open_engine_log(folder, false), folder, folder, false);
}

TEST(EngineEvents, ABroadcastReachesLiveWatchersInOrderAndDropsEndedOnes) {
    testing::TempHost host;
    auto engine = bare_engine(host.path() / "data");
    auto [gone_sender, gone_receiver] = event_channel();
    auto [live_sender, live_receiver] = event_channel();
    add_watcher(*engine, std::move(gone_sender), 0u);
    add_watcher(*engine, std::move(live_sender), 0u);
    { auto ended = std::move(gone_receiver); }

    // The first receiver is already destroyed here, so sending to it must fail and take it off the
    // list without keeping the event from the live one.
    for (const char* kind : {"engineStopping", "heartbeat"}) {
        qvproto::EngineEvent event;
        event.kind = kind;
        broadcast_event(*engine, event);
    }
    EXPECT_EQ(engine->watchers.size(), 1u);
    for (const char* kind : {"engineStopping", "heartbeat"}) {
        // No waiting is needed: broadcast_event has queued the event by the time it returns.
        auto [status, event] = live_receiver.receive_for(0ms);
        ASSERT_EQ(status, ReceiveStatus::Event);
        EXPECT_EQ(qvproto::get_text_or_empty(event, "kind"), kind);
    }
    EXPECT_EQ(live_receiver.receive_for(10ms).first, ReceiveStatus::TimedOut);
    // The list owns the only sender. Dropping it turns the result for an empty queue from TimedOut
    // into Closed.
    engine->watchers.clear();
    EXPECT_EQ(live_receiver.receive_for(10ms).first, ReceiveStatus::Closed);
}

// A watcher that stops reading costs a bounded queue: once it falls that far behind, its events
// go, its connection is cut and the log says so; the other watchers hear on.
TEST(EngineEvents, AWatcherThatFallsTooFarBehindIsDroppedAndCut) {
    testing::TempHost host;
    auto engine = bare_engine(host.path() / "data");
    auto [stuck_sender, stuck_receiver] = event_channel();
    auto [live_sender, live_receiver] = event_channel();
    std::atomic<bool> cut{false};
    // The callback stands in for cutting a real connection; here it only records that it was
    // called.
    stuck_receiver.set_cut([&] { cut = true; });
    add_watcher(*engine, std::move(stuck_sender), 0u);
    add_watcher(*engine, std::move(live_sender), 0u);
    qvproto::EngineEvent event;
    event.kind = "heartbeat";
    // The live watcher takes each event at once, so its queue never holds more than one, while the
    // stuck one fills to exactly kMaxQueuedEvents.
    for (std::size_t i = 0; i < kMaxQueuedEvents; ++i) {
        broadcast_event(*engine, event);
        ASSERT_EQ(live_receiver.receive_for(0ms).first, ReceiveStatus::Event);
    }
    // A queue that is exactly full is not yet behind; the one event past the limit is what cuts
    // the watcher.
    EXPECT_FALSE(cut.load());
    EXPECT_EQ(engine->watchers.size(), 2u);
    broadcast_event(*engine, event);
    EXPECT_TRUE(cut.load());
    EXPECT_EQ(engine->watchers.size(), 1u);
    // Closed comes at once, not the first of the waiting events: the whole backlog was thrown away
    // with the watcher.
    EXPECT_EQ(stuck_receiver.receive_for(0ms).first, ReceiveStatus::Closed);
    EXPECT_EQ(live_receiver.receive_for(0ms).first, ReceiveStatus::Event);
    std::ifstream log(host.path() / "data" / "engine.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // The limits are spelled out in the expected text, so a change to either number or to the
    // wording of the log line has to be made here too.
    EXPECT_NE(text.find("Dropped a watcher that fell 512 events or 4 MiB behind"), std::string::npos) << text;
}

// Bytes count too: an event of any size fits an empty queue, but none waits behind it past the
// queue's bytes; the event is held once however many channels it was sent to.
TEST(EngineEvents, AWatcherFallsBehindByBytesAndEventsAreShared) {
    // Room for 512 events or 1000 bytes, so in this test only the bytes can run out.
    auto [sender, receiver] = event_channel(512, 1000);
    auto [other_sender, other_receiver] = event_channel(512, 1000);
    auto big = std::make_shared<const qvproto::JsonValue>(qvproto::JsonValue(std::string(5000, 'x')));
    // The 5000 characters and their two quotes make 5002 bytes, far over the 1000 allowed, yet the
    // event goes in because nothing is waiting before it.
    EXPECT_EQ(sender.send(big, 5002), SendStatus::Sent);
    EXPECT_EQ(other_sender.send(big, 5002), SendStatus::Sent);
    // One reference is held here and one in each queue. A copy made per channel would leave the
    // count at 1.
    EXPECT_EQ(big.use_count(), 3);
    // This small event would fit by itself, but the 5002 bytes still waiting leave no room, and
    // the channel is closed as a result.
    EXPECT_EQ(sender.send(qvproto::JsonValue(std::string(10, 'y'))), SendStatus::FellBehind);
    EXPECT_EQ(receiver.receive_for(0ms).first, ReceiveStatus::Closed);
    auto [status, event] = other_receiver.receive_for(0ms);
    EXPECT_EQ(status, ReceiveStatus::Event);
    EXPECT_EQ(qvproto::write_json(event).size(), 5002u);
    // Taking the big event gave its bytes back. As JSON text the next three are 902, 92 and 12
    // bytes: the first two add up to 994 and fit, and the third would make 1006.
    EXPECT_EQ(other_sender.send(qvproto::JsonValue(std::string(900, 'z'))), SendStatus::Sent);
    EXPECT_EQ(other_sender.send(qvproto::JsonValue(std::string(90, 'z'))), SendStatus::Sent);
    EXPECT_EQ(other_sender.send(qvproto::JsonValue(std::string(10, 'z'))), SendStatus::FellBehind);
}

TEST(EngineEvents, WaitingForWatchersEndsWhenTheirEventsWentOutOrTheTimeIsUp) {
    testing::TempHost host;
    auto engine = bare_engine(host.path() / "data");
    auto [sender, receiver] = event_channel();
    add_watcher(*engine, std::move(sender), 0u);
    qvproto::EngineEvent stopping;
    stopping.kind = "engineStopping";
    broadcast_event(*engine, stopping);

    // Nobody takes the event: the wait gives up at its limit.
    auto started = std::chrono::steady_clock::now();
    wait_for_watchers(*engine, 200ms);
    // Only the lower bound is checked, since a busy machine may return later but a correct wait
    // never returns sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

    // A watcher that takes the event and comes back for more has written it out.
    std::atomic<bool> written = false;
    // The thread plays a connection's writer: it takes an event, spends time writing it, and asks
    // for the next. That second call is the sign that the first event went out; an empty queue
    // alone would not show it.
    std::thread watcher([&receiver, &written] {
        EXPECT_EQ(receiver.receive_for(1s).first, ReceiveStatus::Event);
        std::this_thread::sleep_for(50ms);  // the frame write
        written = true;
        (void)receiver.receive_for(5s);
    });
    started = std::chrono::steady_clock::now();
    // It does not matter whether the thread has started yet, because the event is still queued and
    // keeps the wait going.
    wait_for_watchers(*engine, 5s);
    // Were the wait to end as soon as the queue was empty, it would return during the 50 ms pause
    // and find this still false.
    EXPECT_TRUE(written.load());
    // Far below the 5 s limit, so the wait ended because of the watcher and not because its time
    // was up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // Closing the channel wakes the thread from its second receive; otherwise the join could take
    // up to 5 s.
    engine->watchers.clear();
    watcher.join();
}

// A watch is answered only once the watcher is listed: whatever happens after the answer (an
// app opens a drive at once) reaches it.
TEST(EngineEvents, AWatchIsAnsweredOnlyOnceTheWatcherIsListed) {
    testing::TempHost host;
    auto engine = engine_core_new(false, qvwin::open_engine_log(host.path() / "data", false),
                                  host.path() / "data", host.path() / "data", true);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    qvwin::PipeConnection client(fds[1], false, std::nullopt);
    std::unique_lock listing(engine->watcher_lock);  // nobody can be listed meanwhile
    // The lambda holds its own reference to the engine and owns the server end of the socket pair.
    // It is mutable because the connection is moved out of it. The peer is described with this
    // process's own ids.
    std::thread serving([engine, server = qvwin::PipeConnection(
                                     fds[0], true, qvwin::PipePeer{::getpid(), ::getuid(), ::getgid(), {}})]() mutable {
        dispatch_client(engine, std::move(server));
    });
    ASSERT_TRUE(qvproto::write_pipe_frame(client, qvproto::kFrameRequest, testing::request_json("watch")));
    pollfd answer{fds[1], POLLIN, 0};
    // poll returns 0 when its time runs out, so a passing run always spends the full 300 ms here.
    EXPECT_EQ(::poll(&answer, 1, 300), 0) << "answered before the watcher was listed";
    listing.unlock();

    // Reading the answer before broadcasting is the point of the test: from here on the watcher
    // must be listed, so the event below cannot be missed.
    auto reply = qvproto::read_pipe_frame(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(qvproto::get_number(reply->value, "code").value_or(-1), 0);
    qvproto::EngineEvent stopping;
    stopping.kind = "engineStopping";
    broadcast_event(*engine, stopping);
    auto event = qvproto::read_pipe_frame(client);
    ASSERT_TRUE(event);
    EXPECT_EQ(qvproto::get_text_or_empty(event->value, "kind"), "engineStopping");
    {
        // The serving thread is still running, so the list is changed under its lock. Dropping the
        // sender ends the watch and lets the join return.
        std::lock_guard g(engine->watcher_lock);
        engine->watchers.clear();
    }
    serving.join();
}

TEST(EngineEvents, ShutdownTellsWatchersAndEndsEveryRescue) {
    testing::TempHost host;
    auto engine = bare_engine(host.path() / "data");
    // Indexing creates each rescue in the map; only the id in its record is filled in.
    for (const char* id : {"r1", "r2"}) engine->drives.rescues[id].record.id = id;
    auto [sender, receiver] = event_channel();
    add_watcher(*engine, std::move(sender), 0u);
    engine_shutdown(*engine);
    EXPECT_TRUE(engine->stopping.load());
    EXPECT_TRUE(engine->drives.rescues.empty());
    std::vector<std::string> seen;
    for (;;) {
        // All events were queued before engine_shutdown returned, so the first result that is not
        // an event marks the end.
        auto [status, event] = receiver.receive_for(0ms);
        if (status != ReceiveStatus::Event) break;
        seen.push_back(qvproto::get_text_or_empty(event, "kind") + " " + qvproto::get_text_or_empty(event, "reason"));
    }
    // The stop is announced before any rescue goes, and each rescue is reported changed before it
    // is removed. Each entry is kind, space, reason, so an event without a reason leaves a
    // trailing space.
    EXPECT_EQ(seen, (std::vector<std::string>{"engineStopping ", "rescueChanged ", "rescueRemoved engineStopped",
                                              "rescueChanged ", "rescueRemoved engineStopped"}));
}

TEST(EngineState, HelloReportsWhyVmsCannotRunAndMaintenanceMarksReadonlyTurns) {
    testing::TempHost host;
    ::setenv("KESTRELVANE_ENGINE_GUEST_DIR", (host.path() / "no-images").c_str(), 1);
    ::setenv("KESTRELVANE_WINHOST_LIB_DIR", (host.path() / "no-lib").c_str(), 1);
    // The two variables point at folders that do not exist and are needed only while the engine is
    // built; they are unset again before the greeting is asked for.
    auto engine = bare_engine(host.path() / "data");
    ::unsetenv("KESTRELVANE_ENGINE_GUEST_DIR");
    ::unsetenv("KESTRELVANE_WINHOST_LIB_DIR");
    auto greeting = handle_hello(*engine);
    // This has to stop the test on failure, because the next line asks for the error, which exists
    // only when there is no value.
    ASSERT_FALSE(engine->hcs);
    EXPECT_EQ(greeting["unavailable"], engine->hcs.error());
    EXPECT_EQ(greeting["running"], "0");

    engine->drives.drives["d1"].record.id = "d1";
    engine->drives.drives["d2"].record.id = "d2";
    engine->drives.drives["d2"].record.readonly_reason = "dirty";
    // The queue names d9, which has no drive, so maintenance has to cope with an id whose drive is
    // gone.
    engine->readonly_queue->ids = {"d1", "d2", "d9"};
    engine_maintenance(*engine);
    // A drive without a reason gets "aborted", while d2 keeps the reason it already had. The queue
    // ends up empty, d9 included.
    EXPECT_EQ(engine->drives.drives["d1"].record.readonly_reason, "aborted");
    EXPECT_EQ(engine->drives.drives["d2"].record.readonly_reason, "dirty");
    EXPECT_TRUE(engine->readonly_queue->ids.empty());
}

// The system disk is found by device when the list is made: a number remembered at start may
// name another disk by then.
TEST(EngineState, TheSystemDiskIsRefusedUnderTheNumberItHasNow) {
    testing::TempHost host;
    qvwin::testing::FakeMachine machine;
    machine.plug("sda", "8:0");
    machine.plug("sdb", "8:16", {{"sdb1", "8:17"}});
    // The root file system is on partition 8:17, which belongs to sdb, so sdb is the system disk
    // and has number 1 after sda.
    machine.set_mounts({"8:17 / / rw - ext4 /dev/sdb1 rw"});
    qvwin::testing::RealDisksShown shown;
    auto engine = bare_engine(host.path() / "data");
    // Each call makes a new list, so it shows the machine as it is at that moment.
    auto listed = [&] {
        std::vector<std::string> paths;
        for (const auto& record : handle_list_disks(*engine)) paths.push_back(record.disk_path);
        return paths;
    };
    EXPECT_EQ(engine->system_disks, std::vector<std::uint32_t>{1});
    EXPECT_EQ(listed(), std::vector<std::string>{"\\\\.\\PhysicalDrive0"});

    // The system disk goes away and comes back after another disk took its number.
    // While the disk under "/" cannot be found, every disk is refused.
    machine.unplug("sdb");
    machine.plug("sdc", "8:32");
    // sda and sdc are both present, but with the root's disk missing neither can be ruled out as
    // the system disk, so the list is empty.
    EXPECT_TRUE(listed().empty());
    machine.plug("sdb", "8:16", {{"sdb1", "8:17"}});
    // sdc now has number 1, the one remembered as the system disk at start, and is still offered.
    // sdb came back as number 2 and is left out.
    EXPECT_EQ(listed(), (std::vector<std::string>{"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive1"}));
    EXPECT_EQ(current_system_disks(*engine), std::vector<std::uint32_t>{2});
}

// A disk an engine serves to a VM is not read again for a listing, however old its last probe:
// a source disk that stalls must hold no listing. Once released, it is probed afresh.
TEST(EngineState, AListingKeepsTheLastProbeOfAClaimedDisk) {
    testing::TempHost host;
    auto engine = bare_engine(host.path() / "data");
    const std::filesystem::path image = host.path() / "disk.img";
    // The file system fills the whole image without a partition table, and its label shows which
    // state of the disk a listing has read. -F lets mkfs work on a plain file.
    ASSERT_EQ(std::system(("truncate -s 16M '" + image.string() + "' && mkfs.ext4 -q -F -L before '" +
                           image.string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    std::filesystem::create_directories(host.path() / "disks");
    // The link named disk0 makes the image appear as PhysicalDrive0 in this host.
    std::filesystem::create_symlink(image, host.path() / "disks" / "disk0");
    auto labels = [&] {
        std::vector<std::string> out;
        for (const auto& record : handle_list_disks(*engine))
            for (const auto& partition : record.partitions) out.push_back(partition.label);
        return out;
    };
    // Moves the time of each cached probe back by two minutes, so that it counts as old without
    // the test having to wait.
    auto age_probes = [&] {
        std::lock_guard g(engine->probe_cache_lock);
        for (auto& [key, entry] : engine->probe_cache) entry.stamp -= 120s;
    };
    ASSERT_EQ(labels(), std::vector<std::string>{"before"});
    // The label is changed behind the engine's back, so "after" can only come from reading the
    // image again.
    ASSERT_EQ(std::system(("e2label '" + image.string() + "' after").c_str()), 0);
    age_probes();
    // From here the disk counts as in use, although its cached probe is old and no longer matches
    // the image.
    auto claim = qvwin::create_claim(qvwin::claim_id("\\\\.\\PhysicalDrive0"), {"rescue", "app", "App"});
    ASSERT_TRUE(std::holds_alternative<qvwin::DiskClaim>(claim));
    EXPECT_EQ(labels(), std::vector<std::string>{"before"}) << "the claimed disk was read for a listing";
    qvwin::release_claim(std::get<qvwin::DiskClaim>(claim));
    // The cache entry is still the aged one; with the claim gone, its age counts again and the
    // disk is read.
    EXPECT_EQ(labels(), std::vector<std::string>{"after"});
}

// A disk's claim counts as a hold while the app behind it lives; a rescue being taken down (its
// app killed or done with it) holds its disk until its VM stops, and that is nobody's hold.
TEST(EngineState, ADiskOfARescueBeingTakenDownIsHeldByNobody) {
    testing::TempHost host;
    const std::filesystem::path image = host.path() / "disk.img";
    ASSERT_EQ(std::system(("truncate -s 16M '" + image.string() + "'").c_str()), 0);
    std::filesystem::create_directories(host.path() / "disks");
    std::filesystem::create_symlink(image, host.path() / "disks" / "disk0");
    // An app process that has ended, and this one, which runs.
    const pid_t ended = ::fork();
    // _exit skips the exit handlers and buffered output the child inherited from the test program,
    // which would otherwise run or be printed twice.
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    // Reaping matters: until then the ended child would remain as a zombie and its pid would still
    // exist.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const auto self = static_cast<std::uint32_t>(::getpid());
    // Used as the owner's image in each case with a known app, so Runs and Gone differ only in
    // whether the pid is alive.
    const std::string own_image = qvwin::process_image_path(self).value_or("");
    ASSERT_FALSE(own_image.empty());
    enum class App { Unknown, Runs, Gone };
    const struct {
        const char* what;
        // Decides how a "rescue" claim is judged. The rescue engine checks it against its own
        // rescues, so one without a session is nobody's hold; the disk apps' engine has no such
        // list to go by and counts the same claim as a hold.
        bool rescue_engine;
        const char* claimed_by;
        std::optional<std::string> rescue_state;  // the rescue serving disk 0, none when gone
        App app;
        const char* holder;
    } cases[] = {
        {"a live rescue", true, "rescue", "ready", App::Runs, "kestrelvane"},
        {"a live rescue of an app not known by its process", true, "rescue", "ready", App::Unknown, "kestrelvane"},
        {"a rescue starting", true, "rescue", "starting", App::Runs, "kestrelvane"},
        {"a rescue whose app is gone", true, "rescue", "ready", App::Gone, "none"},
        {"a rescue stopping", true, "rescue", "stopping", App::Runs, "none"},
        {"a rescue already out of the list", true, "rescue", std::nullopt, App::Runs, "none"},
        {"the disk apps' engine", true, "disk", std::nullopt, App::Runs, "kestrelvane"},
        {"the rescue engine, seen by the disk apps' engine", false, "rescue", std::nullopt, App::Runs, "kestrelvane"},
    };
    for (const auto& c : cases) {
        // A new engine for each case keeps one case's rescue out of the next.
        auto engine = engine_core_new(c.rescue_engine, qvwin::open_engine_log(host.path() / "data", false),
                                      host.path() / "data", host.path() / "data", false);
        if (c.rescue_state) {
            RescueSession session;
            session.record.id = "r1";
            session.record.state = *c.rescue_state;
            session.record.sources = {"\\\\.\\PhysicalDrive0"};
            // For Unknown the owner fields keep their defaults, and such a rescue still counts as
            // held: only a known app that has ended makes its hold lapse.
            if (c.app != App::Unknown) {
                session.owner_pid = c.app == App::Runs ? self : static_cast<std::uint32_t>(ended);
                session.owner_image = own_image;
            }
            engine->drives.rescues.emplace("r1", std::move(session));
        }
        auto claim = qvwin::create_claim("disk0", {c.claimed_by, "com.kestrelvane.recovery", "Kestrelvane"});
        ASSERT_TRUE(std::holds_alternative<qvwin::DiskClaim>(claim)) << c.what;
        const auto disks = handle_list_disks(*engine);
        ASSERT_EQ(disks.size(), 1u) << c.what;
        EXPECT_EQ(disks[0].holder, c.holder) << c.what;
        // The next case claims the same disk0, so the claim must not outlast this one.
        qvwin::release_claim(std::get<qvwin::DiskClaim>(claim));
    }
}

TEST(ClientTest, AcceptsOnlyProgramsUnderTheInstallRoot) {
    // The closing slash matters: without it "KestrelvaneX" would pass as a path under the root.
    const std::string root = "/h/Program Files/Kestrelvane/";
    struct Case {
        bool development;
        std::optional<std::uint32_t> pid;
        std::string image;
        // Empty means accepted. The cases show that letter case in the path is ignored, that an
        // unknown image is printed as "?", and that development mode lifts the path rule but still
        // needs a process id.
        std::string reason;
    };
    for (const auto& c : std::vector<Case>{
             {false, 7, "/h/Program Files/Kestrelvane/App/app", ""},
             {false, 7, "/h/PROGRAM FILES/kestrelvane/App/app", ""},
             {false, 7, "/h/Program Files/KestrelvaneX/app", "pid 7 (/h/Program Files/KestrelvaneX/app) is not installed as a Kestrelvane program"},
             {false, 7, "", "pid 7 (?) is not installed as a Kestrelvane program"},
             {true, 7, "/usr/bin/anything", ""},
             {true, std::nullopt, "", "no client process id"},
         })
        EXPECT_EQ(client_refusal_reason(c.development, c.pid, c.image, root), c.reason) << c.image;
}

TEST(Installation, VersionKeysCompareTheBuildNumberFirst) {
    auto newer = [](const char* a, const char* b) { return engine_version_key(a) > engine_version_key(b); };
    EXPECT_TRUE(newer("27.1.49.7334", "27.1.49.7333"));
    // Build 7333 beats build 1 although 28 is the higher major version, because the fourth number
    // is compared first.
    EXPECT_TRUE(newer("27.1.49.7333", "28.0.0.1"));
    EXPECT_TRUE(newer("27.1.49.7333", "27.1"));  // no fourth number: build key 0
    EXPECT_FALSE(newer("27.1.49.7333", "27.1.49.7333"));
    // A fifth number breaks the tie when the first four are equal.
    EXPECT_TRUE(newer("27.1.49.7333.1", "27.1.49.7333"));
}

TEST(Installation, SameTreeLooksOnlyAtTheSourceFiles) {
    testing::TempHost host;
    auto a = host.path() / "a", b = host.path() / "b";
    std::filesystem::create_directories(a / "sub");
    std::filesystem::create_directories(b / "sub");
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before the trees are compared.
    for (const auto& root : {a, b}) std::ofstream(root / "sub" / "f") << "same";
    std::ofstream(b / "extra") << "ignored";
    // The comparison goes from the first tree to the second: the file found only in b does not
    // count.
    EXPECT_TRUE(same_tree(a, b));
    std::ofstream(a / "sub" / "f") << "changed";
    EXPECT_FALSE(same_tree(a, b));
    // A missing source has no file that could differ, so it counts as the same. A caller that
    // needs the source to exist has to check that separately.
    EXPECT_TRUE(same_tree(host.path() / "missing", b));
    ASSERT_TRUE(copy_tree(a, host.path() / "c"));
    EXPECT_TRUE(same_tree(a, host.path() / "c"));
}

TEST(Installation, StatusOnAMachineWithoutAnInstall) {
    testing::TempHost host;
    // The child inherits the environment prepared by the host, so it looks for files and services
    // under the private root.
    auto status = testing::run_to_end(KV_ENGINE_PROGRAM, {"status"});
    EXPECT_EQ(status.exit_code, 0);
    auto data = host.path() / "ProgramData" / "Kestrelvane";
    // The whole output is compared, and errors go to the same file, so any additional warning
    // fails the test too.
    EXPECT_EQ(status.output, "engine files - in " + (host.path() / "Program Files" / "Kestrelvane" / "Engine").string() +
                                 "\ndisk engine: service KestrelvaneEngine not installed; apps: none; data " +
                                 (data / "Engine").string() +
                                 "\nrescue engine: service KestrelvaneRescueEngine not installed; apps: none; data " +
                                 (data / "RescueEngine").string() + "\n");
}

TEST(Installation, StatusListsRegisteredAppsByIdOnly) {
    testing::TempHost host;
    // The value's name is the app's id and its data the display name. The child process sees the
    // entries, so they are kept in the host root and not in this process's memory.
    ASSERT_TRUE(qvwin::write_hklm_text(app_key(EngineRole::Disk), "com.example.one", "Example One"));
    ASSERT_TRUE(qvwin::write_hklm_text(app_key(EngineRole::Disk), "com.example.two", "Two"));
    ASSERT_TRUE(qvwin::write_hklm_text(app_key(EngineRole::Rescue), "com.example.rescue", "R"));
    auto status = testing::run_to_end(KV_ENGINE_PROGRAM, {"status"});
    EXPECT_EQ(status.exit_code, 0);
    // The text on both sides of the list pins it down completely: a display name such as "Example
    // One", or an app of the other engine, would break the match.
    EXPECT_NE(status.output.find("; apps: com.example.one, com.example.two; data "), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("; apps: com.example.rescue; data "), std::string::npos) << status.output;
}

}  // namespace
}  // namespace engine
