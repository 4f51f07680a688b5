// A rescue whose source disk stops answering: a read of it that waits in the guest holds up no
// other request of the rescue (a listing, a status), from the same app or another connection;
// every request that waits on the silent disk is answered within its bound with words that say
// so, and again as before once the disk answers; a request cut by the rescue's stop or its VM's
// end says that instead, and the stop itself is quick. An unlock that waits long says that it may
// take minutes and that it is still working.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "failing_disk_fs.hpp"

namespace engine::testing {
namespace {

class StalledSource : public RescueEngine {};

using qvproto::GuestOp;
using Clock = std::chrono::steady_clock;

// How long a request may wait on the silent disk in these tests (the engine's test setting), and
// what a loaded machine may add to any bound before a request counts as held.
constexpr auto kSilentLimit = 2000ms;
constexpr auto kSlack = 8s;
constexpr auto kReadTimeout = 1000ms;  // the time-out the reads below ask the guest for
constexpr auto kGuestGrace = 5s;       // what the engine leaves the guest beyond it

// One pass-through request of the table and what it must get while the disk is silent.
struct SilentRow {
    std::string name;
    GuestOp op;
    qvproto::TextMap form;
    std::int64_t code;                  // 3305: cut by the engine; 0: answered; otherwise the guest's own status
    std::chrono::milliseconds bound;    // answered within this (plus the slack)
    std::string once_answering;         // what the reply holds once the disk answers again
    bool alone = false;                 // answered before the next is asked, so that it reaches the guest
};

std::string folder(int i) { return fmt::format("d{:02}", i); }

// Whatever happens in a test, its disk answers again before the requests it held are waited for.
struct DiskAnswersAtTheEnd {
    vellumd::testing::FailingDiskFs& disk;
    ~DiskAnswersAtTheEnd() { disk.stall_for_ms(0); }
};

class SilentSource : public RescueEngine {
protected:
    static constexpr int kFolders = 24;
    const std::string target_ = "/run/kestrelvane/rescue/silent";

    // A source of many folders never read before the stall, each with a file.
    fs::path make_folders_source() {
        std::vector<std::pair<std::string, std::string>> files{{"seen/big.bin", std::string(1u << 20, 's')}};
        for (int i = 0; i < kFolders; ++i)
            files.emplace_back(folder(i) + "/f.bin", std::string(300'000, static_cast<char>('a' + i % 26)));
        return make_source("silent", files, 48);
    }

    // Starts the engine with the short bound, the rescue on the disk, and mounts it.
    void start_on(vellumd::testing::FailingDiskFs& disk, qvwin::PipeConnection& app,
                  std::chrono::milliseconds silent_limit = kSilentLimit, std::vector<std::string> environment = {}) {
        environment.push_back(fmt::format("KESTRELVANE_TEST_SILENT_DISK_MS={}", silent_limit.count()));
        start_engine(environment);
        app = connect();
        ASSERT_TRUE(start_rescue(app, disk.file_path()).ok) << engine_log();
        ASSERT_TRUE(prepare_read_only(app, "r1"));
        ASSERT_TRUE(mount_source_read_only(app, "r1", target_).ok) << engine_log();
        // The folder "seen" and its file's inode are read now; its data is not.
        ASSERT_TRUE(ask_guest(app, "r1", GuestOp::listDirectoryDetailed, {{"path", target_ + "/seen"}}).ok);
    }

    // A read of data no one read before, on a connection of its own, with a time-out longer than
    // any test waits: only the disk or the rescue's end answers it.
    std::future<Answer> read_unread_data(int folder_index) {
        return std::async(std::launch::async, [this, folder_index] {
            auto conn = connect();
            return ask_guest(conn, "r1", GuestOp::readFile,
                             {{"length", "65536"},
                              {"offset", "131072"},
                              {"path", target_ + "/" + folder(folder_index) + "/f.bin"},
                              {"timeout_ms", "600000"}});
        });
    }

    // The rows asked all at once; one still unanswered after its bound and the slack is given up
    // (the disk then answers again, so that nothing stays held).
    std::vector<TimedAnswer> ask_all(const std::vector<SilentRow>& rows, vellumd::testing::FailingDiskFs& disk) {
        return ask_all_at_once("r1", rows, kSlack, [&] { disk.stall_for_ms(0); });
    }
};

TEST_F(SilentSource, EveryRequestOnTheSilentDiskEndsWithinItsBoundAndAnswersOnceTheDiskDoes) {
    SKIP_WITHOUT_RESCUES();
    vellumd::testing::FailingDiskFs disk(make_folders_source().string());
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE";
    qvwin::PipeConnection app;
    start_on(disk, app);
    if (HasFatalFailure()) return;

    const std::string read_timeout = std::to_string(kReadTimeout.count());
    const auto read_bound = kReadTimeout + kGuestGrace;
    auto path = [&](const std::string& rest) { return target_ + "/" + rest; };
    std::vector<SilentRow> rows = {
        // The file's inode was read before: the guest's own timed read answers first.
        {"read of a file opened at once", GuestOp::readFile,
         {{"length", "4096"}, {"offset", "0"}, {"path", path("seen/big.bin")}, {"timeout_ms", read_timeout}}, 110,
         kReadTimeout, "ssss", true},
        {"listing", GuestOp::listDirectory, {{"path", path(folder(0))}}, 3305, kSilentLimit, "f.bin"},
        {"detailed listing", GuestOp::listDirectoryDetailed, {{"path", path(folder(1))}}, 3305, kSilentLimit, "f.bin"},
        {"item status", GuestOp::statItem, {{"path", path(folder(2) + "/f.bin")}}, 3305, kSilentLimit, "300000"},
        // Opening the file waits on the disk, where the guest keeps no time-out.
        {"read of a file whose opening waits", GuestOp::readFile,
         {{"length", "4096"}, {"offset", "0"}, {"path", path(folder(3) + "/f.bin")}, {"timeout_ms", read_timeout}},
         3305, read_bound, "dddd"},
        {"hash", GuestOp::hashFile, {{"path", path(folder(4) + "/f.bin")}, {"timeout_ms", read_timeout}}, 3305,
         read_bound, "digest="},
        {"status", GuestOp::status, {}, 0, kSilentLimit, "prepared="},
        {"ping", GuestOp::ping, {}, 0, kSilentLimit, "pong"},
    };
    // Seeded random rows beside the aimed ones: more requests at once than the rescue has
    // connections, on folders no other row reads.
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    std::vector<int> unread;
    for (int i = 5; i < kFolders; ++i) unread.push_back(i);
    std::shuffle(unread.begin(), unread.end(), random);
    for (int n = 0; n < 6; ++n) {
        const std::string f = folder(unread[n]);
        const char expected = static_cast<char>('a' + unread[n] % 26);
        switch (std::uniform_int_distribution(0, 3)(random)) {
        case 0:
            rows.push_back({"random listing of " + f, GuestOp::listDirectory, {{"path", path(f)}}, 3305, kSilentLimit, "f.bin"});
            break;
        case 1:
            rows.push_back({"random detailed listing of " + f, GuestOp::listDirectoryDetailed, {{"path", path(f)}}, 3305,
                            kSilentLimit, "f.bin"});
            break;
        case 2:
            rows.push_back({"random status of " + f, GuestOp::statItem, {{"path", path(f + "/f.bin")}}, 3305,
                            kSilentLimit, "300000"});
            break;
        default:
            rows.push_back({"random read in " + f, GuestOp::readFile,
                            {{"length", "8"}, {"offset", std::to_string(std::uniform_int_distribution(0, 299'990)(random))},
                             {"path", path(f + "/f.bin")}, {"timeout_ms", read_timeout}},
                            3305, read_bound, std::string(8, expected)});
        }
    }
    SCOPED_TRACE(::testing::Message() << "seed " << seed);

    disk.stall_for_ms(std::numeric_limits<int>::max());
    const auto silent = ask_all(rows, disk);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto& got = silent[i].answer;
        EXPECT_LT(silent[i].took, row.bound + kSlack) << row.name;
        if (row.code == 0) {
            // With more requests than the rescue has connections it may have waited its turn
            // behind those on the silent disk: then it too ends within its bound, and says why.
            EXPECT_TRUE(got.ok || (got.code == 3305 && got.error.starts_with("the disk does not answer: ")))
                << row.name << ": " << got.error;
            continue;
        }
        EXPECT_FALSE(got.ok) << row.name;
        EXPECT_EQ(got.code, row.code) << row.name << ": " << got.error;
        if (row.code == 3305) {
            EXPECT_TRUE(got.error.starts_with("the disk does not answer: ")) << row.name << ": " << got.error;
            // Not before its bound: a disk that is only slow is waited for.
            EXPECT_GE(silent[i].took, row.bound) << row.name;
        }
    }

    // The disk answers again: the same requests succeed on the same rescue.
    disk.stall_for_ms(0);
    ASSERT_TRUE(wait_until([&] { return disk.reads_held() == 0; }, 30s));
    for (auto& row : rows) row.bound = 10s;
    const auto answering = ask_all(rows, disk);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(answering[i].answer.ok) << rows[i].name << ": " << answering[i].answer.error;
        EXPECT_NE(answering[i].answer.guest_body().find(rows[i].once_answering), std::string::npos)
            << rows[i].name << ": " << answering[i].answer.guest_body().substr(0, 200);
    }
    EXPECT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(no_vm_left());
}

// An unlock may derive its key for minutes in the VM: the app that watches hears at once that it
// may take minutes, and then, while it goes on, that it is still working. Here it waits its turn
// behind reads of the silent disk on every connection of the rescue.
TEST_F(SilentSource, AnUnlockSaysItMayTakeMinutesAndThenThatItIsStillWorking) {
    SKIP_WITHOUT_RESCUES();
    vellumd::testing::FailingDiskFs disk(make_folders_source().string());
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE";
    qvwin::PipeConnection app;
    constexpr auto kNoteInterval = 300ms;
    start_on(disk, app, 600s, {fmt::format("KESTRELVANE_TEST_UNLOCK_NOTE_MS={}", kNoteInterval.count())});
    if (HasFatalFailure()) return;
    auto watcher = connect();
    ASSERT_EQ(ask(watcher, app_request("watch")).code, 0);

    disk.stall_for_ms(std::numeric_limits<int>::max());
    std::vector<std::future<Answer>> reads;
    for (int i = 0; i < 4; ++i) reads.push_back(read_unread_data(i));
    const DiskAnswersAtTheEnd answers_at_the_end{disk};
    ASSERT_TRUE(wait_until([&] { return disk.reads_held() > 0; }, 10s));
    auto unlocking = std::async(std::launch::async, [&] {
        const std::string key = "a passphrase";
        return ask_guest(app, "r1", GuestOp::unlockVolume,
                         {{"device", "/dev/nbd0"},
                          {"key", qvproto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(key.data()),
                                                                   key.size()))}});
    });
    std::vector<std::string> notes;
    const auto noted = [&](std::string_view words) {
        return std::count_if(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(words); });
    };
    // The disk stays silent until two "still" notes came, or a bound passed.
    const auto collect_until = [&](Clock::time_point deadline, auto enough) {
        while (!enough()) {
            auto event = event_before(watcher, deadline);
            if (!event) break;
            if (qvproto::get_text_or_empty(event->value, "kind") == "rescueChanged")
                notes.push_back(qvproto::get_text_or_empty(event->value, "reason"));
        }
    };
    collect_until(Clock::now() + 60s, [&] { return noted("still unlocking /dev/nbd0: working for ") >= 2; });
    disk.stall_for_ms(0);
    ASSERT_EQ(unlocking.wait_for(30s), std::future_status::ready) << engine_log();
    unlocking.get();  // the disk holds no encrypted volume: only the notes matter here
    for (auto& read : reads) EXPECT_TRUE(read.get().ok);
    collect_until(Clock::now() + 2s, [] { return false; });
    EXPECT_EQ(noted("unlocking /dev/nbd0: deriving its key from the passphrase may take minutes"), 1)
        << ::testing::PrintToString(notes);
    EXPECT_GE(noted("still unlocking /dev/nbd0: working for "), 2) << ::testing::PrintToString(notes);
    EXPECT_NE(engine_log().find("r1: unlocking /dev/nbd0: deriving its key from the passphrase may take minutes"),
              std::string::npos);
    EXPECT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(no_vm_left());
}

// How the wait of a request ends when the rescue ends under it.
enum class Cut { Stop, VmKilled, AgentKilled };

class CutOnSilentSource : public SilentSource, public ::testing::WithParamInterface<Cut> {};

TEST_P(CutOnSilentSource, ARequestWaitingOnTheSilentDiskIsToldWhyItEnded) {
    SKIP_WITHOUT_RESCUES();
    vellumd::testing::FailingDiskFs disk(make_folders_source().string());
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE";
    qvwin::PipeConnection app;
    // Here only the end of the rescue may end the request.
    start_on(disk, app, 600s);
    if (HasFatalFailure()) return;
    const auto vm_folder = only_vm_folder();
    ASSERT_TRUE(vm_folder) << engine_log();
    const pid_t agent = guest_agent_pid(host_.path());
    ASSERT_GT(agent, 0);
    const auto launchers = processes_where([&](pid_t, const std::string& command) {
        return command.find("kestrelvane-hosted-vm") != std::string::npos &&
               command.find(vm_folder->string()) != std::string::npos;
    });
    ASSERT_EQ(launchers.size(), 1u);

    disk.stall_for_ms(std::numeric_limits<int>::max());
    auto waiting = read_unread_data(7);
    const DiskAnswersAtTheEnd answers_at_the_end{disk};
    ASSERT_TRUE(wait_until([&] { return disk.reads_held() > 0; }, 10s));

    const auto began = Clock::now();
    std::future<Answer> stopping;
    switch (GetParam()) {
    case Cut::Stop:
        stopping = std::async(std::launch::async, [&] { return ask(app, app_request("stopRescue", {}, "r1")); });
        break;
    case Cut::VmKilled:
        ASSERT_EQ(::kill(std::stoi(launchers.front()), SIGKILL), 0);
        break;
    case Cut::AgentKilled:
        ASSERT_EQ(::kill(agent, SIGKILL), 0);
        break;
    }
    if (waiting.wait_for(kSlack) != std::future_status::ready) {
        disk.stall_for_ms(0);
        ADD_FAILURE() << "the request outlived the end of its rescue\n" << engine_log();
    }
    const Answer cut = waiting.get();
    EXPECT_FALSE(cut.ok);
    if (GetParam() == Cut::Stop) {
        EXPECT_EQ(cut.code, 3302) << cut.error;
        EXPECT_EQ(cut.error, "the rescue went away");
        ASSERT_EQ(stopping.wait_for(kSlack + 10s), std::future_status::ready);
        EXPECT_TRUE(stopping.get().ok);
        EXPECT_LT(Clock::now() - began, 10s) << "stopping the rescue of a silent disk\n" << engine_log();
    } else {
        // The VM's end is seen at once, or the rescue has ended by the time the engine looks.
        const bool vm_words = cut.code == 3305 && cut.error == "the rescue VM stopped unexpectedly";
        const bool ended_words = cut.code == 3302 && cut.error == "the rescue went away";
        EXPECT_TRUE(vm_words || ended_words) << cut.code << " " << cut.error;
        EXPECT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).code == 0 ||
                    wait_until([&] { return ask(app, app_request("stopRescue", {}, "r1")).code == 3302; }, 15s));
    }
    disk.stall_for_ms(0);
    EXPECT_TRUE(no_vm_left()) << engine_log();
}

INSTANTIATE_TEST_SUITE_P(Ends, CutOnSilentSource, ::testing::Values(Cut::Stop, Cut::VmKilled, Cut::AgentKilled),
                         [](const auto& test) {
                             switch (test.param) {
                             case Cut::Stop: return "RescueStopped";
                             case Cut::VmKilled: return "VmKilled";
                             default: return "AgentKilled";
                             }
                         });

TEST_F(StalledSource, AListingOrStatusNeverWaitsBehindAReadOfTheStalledDisk) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("stalls", {{"docs/big.bin", std::string(2u << 20, 'b')}, {"top.txt", "top"}}, 24);
    vellumd::testing::FailingDiskFs disk(image.string());
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE";
    start_engine();
    auto app = connect();
    ASSERT_TRUE(start_rescue(app, disk.file_path()).ok) << engine_log();
    ASSERT_TRUE(prepare_read_only(app, "r1"));
    const std::string target = "/run/kestrelvane/rescue/stalls";
    ASSERT_TRUE(mount_source_read_only(app, "r1", target).ok);
    const qvproto::TextMap listed_folder{{"path", target + "/docs"}};
    ASSERT_TRUE(ask_guest(app, "r1", qvproto::GuestOp::listDirectoryDetailed, listed_folder).ok);

    // A read of data never read before waits on the disk, in the guest, up to its 20 s.
    disk.stall_for_ms(std::numeric_limits<int>::max());
    auto reader = connect();
    Answer read;
    std::thread reading([&] {
        const std::string body = qvproto::encode_form(
            {{"length", "1048576"}, {"offset", "0"}, {"path", target + "/docs/big.bin"}, {"timeout_ms", "20000"}});
        read = ask(reader, guest_request("r1", static_cast<std::uint16_t>(qvproto::GuestOp::readFile), body, 1, 9001));
    });
    ASSERT_TRUE(wait_until([&] { return disk.reads_waiting() > 0; }, 10s));

    struct Call {
        const char* name;
        qvproto::GuestOp op;
        qvproto::TextMap form;
    };
    const std::vector<Call> calls = {
        {"listing of a folder read before", qvproto::GuestOp::listDirectoryDetailed, listed_folder},
        {"status", qvproto::GuestOp::status, {}},
        {"ping", qvproto::GuestOp::ping, {}},
    };
    for (const Call& call : calls) {
        const auto began = std::chrono::steady_clock::now();
        const Answer answer = ask_guest(app, "r1", call.op, call.form);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(answer.ok) << call.name << ": " << answer.error;
        EXPECT_LT(took, 5s) << call.name << " waited "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }

    disk.stall_for_ms(0);
    reading.join();
    EXPECT_TRUE(read.ok) << read.error;
    EXPECT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(no_vm_left());
}

}  // namespace
}  // namespace engine::testing
