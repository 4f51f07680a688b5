// The session the worker keeps: reconnects, forgotten rescues, the guest call log, and the
// calls on top, against a scripted engine and against the real one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apps/common/desktop/app_log.hpp"

#include "apps/common/engine_client/engine_requests.hpp"
#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/engine_client/tests/engine_client_support.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "qvproto/engine_messages.hpp"
#include "qvproto/guest_client.hpp"

namespace apps {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

using namespace std::chrono_literals;
using testing::ScriptedEngine;
using testing::ScriptedPeer;

// Drives an EngineSession the way a long-lived caller would: calls take the session, which opens a
// link when it has none, keeps it between calls, and drops it when it breaks. Most tests pair it
// with a ScriptedEngine whose script picks a reply by looking at the request, then check the
// session's link and rescue as well as the result. Guest calls need a held rescue, which
// hold_rescue supplies without asking an engine. The app log goes to a folder of the temporary
// host, so log_text sees what this test wrote.
class Session : public ::testing::Test {
  protected:
    // This has to be set before the first call that logs, because app_data_dir, which log_text
    // uses to find app.log, follows it.
    void SetUp() override { env_.set("LOCALAPPDATA", (host_.path() / "local").string()); }
    // A log that was never written gives an empty string, since reading from a file that did not
    // open yields nothing. Tests use that to show that no line was logged.
    std::string log_text() {
        auto folder = app_data_dir();
        std::ifstream in(*folder / "app.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Puts a record with just an id into the session. That is enough for guest calls to get past
    // the check for a running rescue.
    void hold_rescue(std::string id = "r1") {
        qvproto::RescueRecord rescue;
        rescue.id = std::move(id);
        session_.rescue = rescue;
    }

    // The order of these members matters: the session is destroyed first, then the environment
    // guard, and the temporary host last, so the folder is there as long as something may use it.
    engine::testing::TempHost host_;
    testing::EnvGuard env_;
    EngineSession session_ = new_engine_session();
};

// A guest reply of the engine carrying the body, form text when flags is 1.
std::string guest_reply(const qvproto::JsonValue& request, std::string_view body, int flags = 1) {
    // The request id and command are copied from the request, so the reply belongs to the call
    // that is waiting. The doubled braces in the format text come out as single ones.
    const auto* guest = qvproto::object_get(request, "guestRequest");
    auto id = static_cast<std::uint32_t>(*qvproto::get_number(*guest, "requestID"));
    auto command = static_cast<std::uint32_t>(*qvproto::get_number(*guest, "command"));
    std::vector<std::uint8_t> bytes(body.begin(), body.end());
    return fmt::format(
        R"({{"ok":true,"code":0,"guestResponse":{{"requestID":{},"command":{},"statusCode":0,)"
        R"("flags":{},"body":"{}"}}}})",
        id, command, flags, qvproto::base64_encode(bytes));
}

// Undoes the base64 of the request's body. For form calls the result is text such as "path=gone",
// which the scripts search or decode.
std::string guest_body(const qvproto::JsonValue& request) {
    const auto* guest = qvproto::object_get(request, "guestRequest");
    auto body = qvproto::base64_decode(qvproto::get_text_or_empty(*guest, "body")).value();
    return std::string(body.begin(), body.end());
}

TEST_F(Session, IdentityIsTheRecoveryApp) {
    EXPECT_EQ(session_.client.bundle_id, "com.kestrelvane.recovery");
    // The name is compared through tr because it is made in the current language, which need not
    // be Chinese.
    EXPECT_EQ(session_.client.display_name, tr("Kestrelvane 数据恢复"));
    EXPECT_EQ(session_.client.version, "27.1.49.7333");
    EXPECT_EQ(session_.client.edition, "recovery");
}

TEST_F(Session, GuestCallsThatCannotStartOpenNoLinkAndLogNothing) {
    // Without a rescue the call is refused inside the app, so session_.link stays empty.
    auto none = guest_call(session_, qvproto::GuestOp::ping, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, status_number(StatusCode::Refused));
    EXPECT_EQ(none.error().message, "没有正在进行的恢复");
    EXPECT_FALSE(session_.link);
    hold_rescue();
    // Read before the next call, so it covers the refused one alone. Holding a rescue writes
    // nothing to the log either.
    EXPECT_EQ(log_text(), "");
    // With a rescue held, the call gets as far as connecting, and fails there because nothing is
    // listening.
    auto read = read_guest_file(session_, "/x", 0, 1, 100);  // no engine serves
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, status_number(StatusCode::Unavailable));
}

TEST_F(Session, GuestCallsAreLoggedAndAGoneRescueIsForgotten) {
    // Declared before the server, whose script writes to it by reference, so it outlives the
    // script.
    std::vector<std::string> bodies;
    ScriptedEngine server([&](ScriptedPeer& p) {
        while (auto request = p.read_request()) {
            bodies.push_back(guest_body(*request));
            auto body = bodies.back();
            if (body.find("log_offset") != std::string::npos) {
                p.reply(guest_reply(*request, "state=running"));
            } else if (body.find("full") != std::string::npos) {
                p.reply(R"({"ok":false,"error":"mkdir /run/kestrelvane/host-share/full failed: )"
                        R"(No space left on device","code":28})");
            } else if (body.find("gone") != std::string::npos) {
                p.reply(R"({"ok":false,"error":"No rescue r1","code":3302})");
            } else {
                p.reply(guest_reply(*request, "message=ok"));
            }
        }
    });
    hold_rescue();
    auto ok = guest_call(session_, qvproto::GuestOp::mountExport,
                         {{"target", "/x\"y"}, {"key", "secret"}, {"device", "/dev/a"}});
    ASSERT_TRUE(ok) << ok.error().message;
    // The form is sorted by key, not in the order the arguments were given. The quote is escaped
    // as %22 while the slash stays as it is.
    EXPECT_EQ(bodies.back(), "device=/dev/a&key=secret&target=/x%22y");
    // Its success matters for the log check further down, where this call must have left no line.
    ASSERT_TRUE(guest_call(session_, qvproto::GuestOp::jobStatus, {{"log_offset", "0"}}));
    {
        // The guest's path and error number come after what they mean, in the window's language.
        LanguageGuard guard;
        current_language = 2;
        auto full = guest_request(session_, qvproto::GuestOp::createDirectory, {{"path", "full"}});
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error(),
                  "The background service could not complete this step. Please try again. Details: mkdir "
                  "/run/kestrelvane/host-share/full failed: No space left on device");
        // Code 28 tells of a full disk and says nothing about the rescue, so the session keeps it.
        EXPECT_TRUE(session_.rescue);
    }
    // Code 3302 means the engine no longer knows the rescue. The session then forgets it, but the
    // link did its work and stays.
    auto gone = guest_request(session_, qvproto::GuestOp::deleteItem, {{"path", "gone"}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "No rescue r1");
    EXPECT_FALSE(session_.rescue);
    EXPECT_TRUE(session_.link);

    auto log = log_text();
    // The log keeps the arguments in the order given and puts "…" in place of the key's value, so
    // the secret never reaches the file. The search stops at "0." because the exact time varies.
    EXPECT_NE(
        log.find(
            R"(r1 mountExport [("target", "/x\"y"), ("key", "…"), ("device", "/dev/a")] -> ok in 0.)"),
        std::string::npos)
        << log;
    // The jobStatus call above succeeded and was still left out of the log.
    EXPECT_EQ(log.find("jobStatus"), std::string::npos);
    EXPECT_NE(log.find(R"(r1 deleteItem [("path", "gone")] -> error 3302 No rescue r1 in )"),
              std::string::npos);
    EXPECT_NE(log.find("the rescue is gone: No rescue r1"), std::string::npos);
}

TEST_F(Session, ABrokenLinkIsReplacedByTheNextCall) {
    int connections = 0;
    ScriptedEngine server([&](ScriptedPeer& p) {
        // The first connection is dropped after its request and later ones are served, so the
        // count tells whether the session made a new link.
        if (++connections == 1) {
            (void)p.read_request();
            p.hang_up();  // without a reply
            return;
        }
        while (auto request = p.read_request())
            p.reply(R"({"ok":true,"disks":[{"diskPath":"d"}]})");
    });
    hold_rescue();
    auto broken = guest_call(session_, qvproto::GuestOp::ping, {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, status_number(StatusCode::Unavailable));
    // A broken link takes the rescue with it: both are cleared, and the failed call is not sent
    // again.
    EXPECT_FALSE(session_.link);
    EXPECT_FALSE(session_.rescue);
    // With the rescue forgotten, this is refused before a connection is made. That is why the
    // count at the end is 2 and not 3.
    EXPECT_EQ(guest_call(session_, qvproto::GuestOp::ping, {}).error().code, status_number(StatusCode::Refused));
    // Listing disks needs no rescue, so this is the call that opens the second link.
    auto disks = list_disks(session_);
    ASSERT_TRUE(disks) << disks.error().message;
    EXPECT_EQ(disks->size(), 1u);
    EXPECT_EQ(connections, 2);
}

// A guest or disk that cannot answer now (the engine's 3305) and an answer slower than the
// call's deadline both leave the rescue and its link: the late answer is read off before the
// next call's own.
TEST_F(Session, AGuestThatCannotAnswerNowOrASlowAnswerKeepsTheRescue) {
    int connections = 0;
    ScriptedEngine server([&](ScriptedPeer& p) {
        ++connections;
        while (auto request = p.read_request()) {
            const std::string operation = qvproto::get_text_or_empty(*request, "operation");
            if (operation == "hello") {
                // The script handles one request at a time, so each hello holds up the answers
                // behind it by 600 ms.
                std::this_thread::sleep_for(600ms);  // past the caller's deadline
                p.reply(R"({"ok":true,"fields":{}})");
            } else if (operation == "guest" && guest_body(*request).find("stalled") != std::string::npos) {
                p.reply(R"({"ok":false,"error":"the guest did not answer in time","code":3305})");
            } else {
                p.reply(guest_reply(*request, "message=ok"));
            }
        }
    });
    hold_rescue();
    // The engine's answer 3305 arrives as Unavailable, the same code a broken link gives. The
    // session therefore cannot go by the code alone when it decides whether to drop the link and
    // the rescue.
    auto stalled = read_guest_file(session_, "/stalled", 0, 4096, 30000);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().code, status_number(StatusCode::Unavailable));
    EXPECT_TRUE(session_.link);
    EXPECT_TRUE(session_.rescue);

    // session_link returns a result holding a pointer to the link, hence the two dereferences.
    auto slow = request_hello(**session_link(session_), 200ms);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(is_slow_answer(slow.error()));
    // request_hello works on the link and knows nothing of the session, so its failure is handed
    // over by hand. A slow answer must change nothing in the session.
    note_rescue_failure(session_, slow.error());
    EXPECT_TRUE(session_.link);
    EXPECT_TRUE(session_.rescue);
    // The overdue hello answer is still on its way when this is sent. Getting "message=ok" shows
    // that it was read off and not taken as the ping's reply.
    auto again = guest_call(session_, qvproto::GuestOp::ping, {});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(std::string(again->body.begin(), again->body.end()), "message=ok");
    // Two late answers owed at once, then a call with a deadline long enough for all three.
    ASSERT_FALSE(request_hello(**session_link(session_), 100ms));
    ASSERT_FALSE(request_hello(**session_link(session_), 100ms));
    auto third = request_hello(**session_link(session_), 5000ms);
    EXPECT_TRUE(third) << third.error().message;
    again = guest_call(session_, qvproto::GuestOp::ping, {});
    ASSERT_TRUE(again) << again.error().message;
    // One connection for the whole test: neither the 3305 nor the slow answers made the session
    // reconnect.
    EXPECT_EQ(connections, 1);
}

TEST_F(Session, RescueStartShowAndStop) {
    LanguageGuard guard;
    // Keeps each request so that the checks can look at the last one and count how many were sent.
    std::vector<qvproto::JsonValue> requests;
    ScriptedEngine server([&](ScriptedPeer& p) {
        while (auto request = p.read_request()) {
            requests.push_back(*request);
            auto operation = qvproto::get_text_or_empty(*request, "operation");
            auto workspace = qvproto::get_text_or_empty(*qvproto::object_get(*request, "arguments"),
                                                        "workspace");
            // The workspace path picks the reply, so the specific paths have to be tested before
            // the general startRescue branch that succeeds.
            if (operation == "startRescue" && workspace == "/denied") {
                p.reply(
                    R"({"ok":false,"error":"the workspace /denied is not the app user's own folder: x",)"
                    R"("code":3304,"fields":{"reason":"workspaceNoRights"}})");
            } else if (operation == "startRescue" && workspace == "/fuse") {
                p.reply(R"({"ok":false,"error":"cannot write to the workspace /fuse: x",)"
                        R"("code":3304,"fields":{"reason":"workspaceNotShareable"}})");
            } else if (operation == "startRescue" && workspace.starts_with("/vm-")) {
                // The VM could not start: the engine's own Chinese text, with the problem's name.
                p.reply(R"({"ok":false,"error":"虚拟机起不来","code":3305,"fields":{"reason":")" +
                        workspace.substr(4) + R"("}})");
            } else if (operation == "startRescue" && workspace == "/held") {
                // Worded unlike the app's own text: the reason and the source decide what shows.
                p.reply(R"({"ok":false,"error":"E: is still held","code":3306,)"
                        R"("fields":{"reason":"stillReleasing","source":"E:"}})");
            } else if (operation == "startRescue") {
                p.reply(
                    R"({"ok":true,"rescue":{"id":"r2","owner":{"bundleID":"b"},"sources":["s"]}})");
            } else if (operation == "showRescueInFinder") {
                p.reply(
                    R"({"ok":true,"rescue":{"id":"r2","owner":{"bundleID":"b"},"state":"shown"}})");
            } else {
                // Reached by the request that stops the rescue, which needs no more than "ok".
                p.reply(R"({"ok":true})");
            }
        }
    });
    current_language = 2;
    // The backslashes and quotes are there to test the escaping in both the request and the log.
    std::vector<std::string> sources{"\\\\.\\PhysicalDrive1", "/images/a \"b\".img"};
    auto denied = start_rescue(session_, sources, "/denied", false);
    ASSERT_FALSE(denied);
    // The text follows from the "reason" field. The engine's own sentence, with its path, is not
    // shown.
    EXPECT_EQ(denied.error().message,
              tr("不能把结果放在这个文件夹：你没有这个文件夹的完全控制权限，或者它是一个链接。"
                 "请换一个文件夹（例如“文档”里的文件夹）。"));
    EXPECT_EQ(denied.error().code, status_number(StatusCode::Refused));
    EXPECT_EQ(qvproto::text_map_get(denied.error().fields, "reason"), "workspaceNoRights");
    // A refused start is an ordinary reply, so the link is kept for the next attempt.
    EXPECT_TRUE(session_.link);
    auto not_shareable = start_rescue(session_, sources, "/fuse", false);
    ASSERT_FALSE(not_shareable);
    EXPECT_EQ(not_shareable.error().message,
              "The results cannot go in this folder: the recovery's virtual machine cannot write to the disk it is "
              "on. Choose another folder (for example one in Documents).");
    // The reason travels inside the workspace path: "/vm-vmpOff" loses its first four characters
    // in the script and comes back as the reason "vmpOff". The engine's Chinese text is the same
    // for all three, so the differing messages can come from the reason alone.
    for (const auto& [reason, shown] : std::vector<std::pair<std::string, std::string>>{
             {"vmpOff",
              "The Windows feature \"Virtual Machine Platform\" must be turned on and the PC restarted once. "
              "Run the Kestrelvane installer again to turn it on, or tick \"Virtual Machine Platform\" under "
              "\"Turn Windows features on or off\" and restart the PC."},
             {"vmpReboot",
              "The Windows feature \"Virtual Machine Platform\" is turned on but takes effect only after the PC "
              "is restarted. Save your work, restart the PC and try again."},
             {"virtOff",
              "Virtualization is not running yet: if you have just turned on \"Virtual Machine Platform\", "
              "restart the PC once first. If it still does not work after the restart, turn on virtualization "
              "in the BIOS at start-up (Intel VT-x / AMD SVM); when running inside a virtual machine, turn on "
              "nested virtualization."},
         }) {
        auto no_vm = start_rescue(session_, sources, "/vm-" + reason, false);
        ASSERT_FALSE(no_vm);
        EXPECT_EQ(no_vm.error().message, shown) << reason;
        EXPECT_EQ(qvproto::text_map_get(no_vm.error().fields, "reason"), reason);
    }

    auto held = start_rescue(session_, sources, "/held", false);
    ASSERT_FALSE(held);
    // The drive "E:" in this sentence is filled in from the reply's "source" field.
    EXPECT_EQ(held.error().message,
              "When E: was last closed, Windows got stuck reading or writing it and has not fully let go yet. "
              "Wait a moment and try again; if that keeps failing, unplug it and plug it back in, or restart the PC.");

    // An empty workspace and the force flag set, which leads to the script's succeeding branch.
    auto rescue = start_rescue(session_, sources, "", true);
    ASSERT_TRUE(rescue);
    // The sources are joined by a newline into one text, force is sent as "1", and an empty
    // workspace is left out altogether.
    EXPECT_EQ(qvproto::write_json(*qvproto::object_get(requests.back(), "arguments")),
              R"({"force":"1","sources":"\\\\.\\PhysicalDrive1\n/images/a \"b\".img"})");
    // The rescue returned by the engine becomes the session's own, and later calls use its id.
    EXPECT_EQ(session_.rescue->id, "r2");
    EXPECT_NE(log_text().find(R"(rescue r2 on ["\\\\.\\PhysicalDrive1", "/images/a \"b\".img"])"),
              std::string::npos)
        << log_text();

    // The script's reply has the rescue but no drive letter. The call fails for want of one, yet
    // the rescue record in the reply still replaces the session's, so its state becomes "shown".
    auto shown = show_rescue_volume(session_, "/run/kestrelvane/rescue/vol", "Vol");
    ASSERT_FALSE(shown) << "a missing drive letter is no path";
    EXPECT_EQ(shown.error(), tr("没有得到盘符"));
    EXPECT_EQ(session_.rescue->state, "shown");
    EXPECT_NE(log_text().find("r2 /run/kestrelvane/rescue/vol as None"), std::string::npos);

    auto sent = requests.size();
    stop_rescue(session_);
    EXPECT_FALSE(session_.rescue);
    // Exactly one request goes out, and it names the rescue in "drive".
    EXPECT_EQ(requests.size(), sent + 1);
    EXPECT_EQ(qvproto::get_text_or_empty(requests.back(), "drive"), "r2");

    hold_rescue("r3");
    // Dropping the link by hand leaves a rescue with no connection. Stopping must not open a new
    // one just to say so, hence the unchanged request count below.
    session_.link.reset();
    stop_rescue(session_);  // no link: nothing is sent, the rescue is forgotten all the same
    EXPECT_FALSE(session_.rescue);
    EXPECT_EQ(requests.size(), sent + 1);
}

TEST_F(Session, ListingsPageUntilTheGuestStopsGoingForward) {
    std::vector<std::string> offsets;
    ScriptedEngine server([&](ScriptedPeer& p) {
        while (auto request = p.read_request()) {
            auto fields = qvproto::decode_form(guest_body(*request));
            auto offset = std::stoull(fields["offset"]);
            offsets.push_back(fields["offset"]);
            std::string body;
            // 10000 entries in pages of 4096: the pages start at 0, 4096 and 8192, and the last
            // holds 1808. From 8192 the next offset would be 12288, past the end, so no "more"
            // line is added and the listing stops.
            if (fields["path"] == "/big") {
                for (std::uint64_t i = offset; i < std::min<std::uint64_t>(offset + 4096, 10000);
                     ++i)
                    body += fmt::format(
                        "name=f{:05}&path=%2Fbig%2Ff{:05}&kind=file&size=1&mtime=5.5\n", i, i);
                if (offset + 4096 < 10000)
                    body += fmt::format("more=1&next_offset={}\n", offset + 4096);
            } else if (fields["path"] == "/half" && offset > 0) {
                p.reply(R"({"ok":false,"error":"reading /half failed: Input/output error","code":5})");
                continue;
            } else if (fields["path"] == "/half") {
                body = "name=a&path=%2Fhalf%2Fa&kind=file\nmore=1&next_offset=1\n";
            } else if (fields["path"] == "/gone") {
                // The folder itself could not be opened: the guest's error, passed on.
                p.reply(R"({"ok":false,"error":"opendir /gone failed: Input/output error","code":5})");
                continue;
            } else if (fields["path"] == "/bad") {
                // The folder's second block could not be read.
                body =
                    "name=a&path=%2Fbad%2Fa&kind=file\nincomplete=1&error=5&message=reading "
                    "%2Fbad failed after 1 entries: Input%2Foutput error\n";
            } else {
                // The page claims there is more but gives next_offset 0, the offset just asked
                // for. A client that trusted "more" alone would ask for the same page forever.
                body =
                    "name=b&path=%2Floop%2Fb&kind=file\nname=a&kind=dir&path=%2Floop%2Fa\nmore=1&"
                    "next_offset=0\n";
            }
            p.reply(guest_reply(*request, body));
        }
    });
    hold_rescue();
    auto big = read_dir_page(session_, "/big");
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->size(), 10000u);
    EXPECT_EQ(offsets, (std::vector<std::string>{"0", "4096", "8192"}));
    EXPECT_EQ(big->front().name, "f00000");
    // The script's time is 5.5, and the fraction is cut.
    EXPECT_EQ(entry_mtime_seconds(big->front()), 5);

    offsets.clear();
    auto looped = read_dir_page(session_, "/loop");
    ASSERT_TRUE(looped);
    // One request shows that the listing ended as soon as the next offset did not go forward. The
    // entries already received are still returned.
    EXPECT_EQ(offsets.size(), 1u);
    ASSERT_EQ(looped->size(), 2u);
    EXPECT_EQ(looped->front().name, "a");  // folders first

    // A later page that fails fails the listing; the next call gets its own reply.
    offsets.clear();
    auto half = read_folder(session_, "/half");
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error().code, 5);
    // Page one was read in full, and the failure came with the request for offset 1. The first
    // page's entry is not handed out as if it were the whole folder.
    EXPECT_EQ(offsets, (std::vector<std::string>{"0", "1"}));
    looped = read_dir_page(session_, "/loop");
    ASSERT_TRUE(looped) << looped.error();
    EXPECT_EQ(looped->size(), 2u);

    // A folder read part of the way is unreadable, never a shorter folder.
    auto bad = read_folder(session_, "/bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 5);
    EXPECT_TRUE(bad.error().fields.contains(std::string(kFolderUnreadableField)));
    EXPECT_EQ(bad.error().message, "reading /bad failed after 1 entries: Input/output error");
    // So is one that could not be opened at all.
    auto gone = read_folder(session_, "/gone");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, 5);
    EXPECT_TRUE(gone.error().fields.contains(std::string(kFolderUnreadableField)));
}

TEST_F(Session, ReadsAndHashesGuestFiles) {
    ScriptedEngine server([&](ScriptedPeer& p) {
        while (auto request = p.read_request()) {
            auto fields = qvproto::decode_form(guest_body(*request));
            auto command =
                *qvproto::get_number(*qvproto::object_get(*request, "guestRequest"), "command");
            // hash_guest_file sends command 22 and the two read calls send 10. Reads are answered
            // with their own arguments as raw bytes, flags 0, so the test can see what was sent.
            if (command == 22) {
                p.reply(guest_reply(
                    *request, fields["path"] == "/nobytes" ? "digest=ab" : "digest=cd&bytes=12"));
            } else {
                EXPECT_EQ(command, 10);
                p.reply(guest_reply(
                    *request,
                    fields["offset"] + "," + fields["length"] + "," + fields["timeout_ms"], 0));
            }
        }
    });
    hold_rescue();
    auto range = read_file_range(session_, "/f", 5, 7);
    ASSERT_TRUE(range);
    // Nothing follows the second comma because read_file_range sends no timeout_ms, and a missing
    // key reads as empty text.
    EXPECT_EQ(std::string(range->begin(), range->end()), "5,7,");
    auto timed = read_guest_file(session_, "/f", 1, 2, 300);
    ASSERT_TRUE(timed);
    EXPECT_EQ(std::string(timed->begin(), timed->end()), "1,2,300");
    auto hash = hash_guest_file(session_, "/f", 1000);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->digest, "cd");
    EXPECT_EQ(hash->bytes, 12u);
    auto no_bytes = hash_guest_file(session_, "/nobytes", 1000);
    ASSERT_TRUE(no_bytes);
    // A digest without a byte count is still a success, with the count taken as 0.
    EXPECT_EQ(no_bytes->bytes, 0u);
}

TEST(SessionHelpers, EntryModificationSeconds) {
    struct Case {
        const char* mtime;
        std::optional<std::int64_t> seconds;
    };
    // One sign is allowed, at least one digit must follow it, and whatever comes after the point
    // is dropped, so "12.75" gives 12. ".5" has no digit before the point and gives nothing. The
    // last value is larger than a 64-bit signed number can hold and gives nothing rather than a
    // wrapped or clamped time.
    for (const auto& c : std::vector<Case>{{"12.75", 12},
                                           {"-5", -5},
                                           {"+7", 7},
                                           {"", std::nullopt},
                                           {"+", std::nullopt},
                                           {"abc", std::nullopt},
                                           {".5", std::nullopt},
                                           {"+-5", std::nullopt},
                                           {"99999999999999999999", std::nullopt}}) {
        DirEntry entry;
        entry.mtime = c.mtime;
        EXPECT_EQ(entry_mtime_seconds(entry), c.seconds) << c.mtime;
    }
}

TEST(SessionHelpers, GuestRequestIdsAreNeverRepeated) {
    auto a = qvproto::next_guest_request_id();
    auto b = qvproto::next_guest_request_id();
    EXPECT_NE(a, b);
    // Zero is ruled out as an id as well as a repeat.
    EXPECT_NE(a, 0u);
}

// The session against the real engine: the engine goes away mid-session and comes back.
TEST_F(Session, TheNextCallReconnectsAfterTheEngineWentAway) {
    testing::RunningEngine engine;
    ASSERT_TRUE(engine.ready()) << engine.output();
    // Opens the link while the engine is alive. Without it the call after the kill would fail to
    // connect instead of losing a connection.
    ASSERT_TRUE(list_disks(session_));
    hold_rescue();
    engine.kill();
    // The session still holds its old link here, and the loss shows only when this call uses it.
    // The call reports the failure and clears both the link and the rescue.
    auto lost = guest_call(session_, qvproto::GuestOp::ping, {});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, status_number(StatusCode::Unavailable));
    EXPECT_EQ(lost.error().message, "和 Kestrelvane 后台服务的连接断开了，请再试一次。");
    EXPECT_FALSE(session_.link);
    EXPECT_FALSE(session_.rescue);
    // The restarted engine knows nothing of the earlier connection, and the test does not reset
    // the session. The next call has to open a link by itself.
    engine.start({"--rescue", "--dev"});
    ASSERT_TRUE(engine.ready());
    auto again = list_disks(session_);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(session_.link);
}

}  // namespace
}  // namespace apps
