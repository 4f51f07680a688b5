// The engine connection against the real engine program and against scripted servers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "apps/common/engine_client/engine_connection.hpp"
#include "apps/common/desktop/desktop_system.hpp"
#include "apps/common/engine_client/engine_requests.hpp"
#include "apps/common/engine_client/tests/engine_client_support.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "apps/common/tests/other_user_socket.hpp"
#include "qvwin/service/service_manager.hpp"
#include "qvwin/service/service_shell.hpp"
#include "qvwin/base/win_error.hpp"
#include "qvproto/engine_messages.hpp"

namespace apps {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

using namespace std::chrono_literals;
using testing::RunningEngine;
using testing::ScriptedEngine;
using testing::ScriptedPeer;

// The tests here follow one path: a test client for some edition goes to open_engine_link, and the
// link it returns carries requests such as request_hello. What answers is a started engine
// program, an installed service, a ScriptedEngine that sends chosen bytes, or a socket owned by
// another user. A TempHost comes first in the tests that connect, so it outlives the server and
// link made after it. Many checks turn on link->broken, which separates a refusal the link
// survives from a failure that ends it. This constant is the text expected when a link breaks.
constexpr std::string_view kBroke = "和 Kestrelvane 后台服务的连接断开了，请再试一次。";

TEST(EngineConnection, EditionsReachTheirEngineAndItsRole) {
    engine::testing::TempHost host;
    struct Case {
        std::string edition;
        std::vector<std::string> options;
        std::string role;
    };
    // Two edition names lead to the engine started with --rescue, while "disk" and the empty
    // edition lead to the one started without it. The engine is local to the loop body, so each
    // round ends its own before the next one starts.
    for (const auto& c : std::vector<Case>{{"recovery", {"--rescue", "--dev"}, "rescue"},
                                           {"rescue", {"--rescue", "--dev"}, "rescue"},
                                           {"disk", {"--dev"}, "disk"},
                                           {"", {"--dev"}, "disk"}}) {
        RunningEngine engine(c.options);
        ASSERT_TRUE(engine.ready()) << engine.output();
        auto link = open_engine_link(testing::test_client(c.edition));
        ASSERT_TRUE(link) << link.error().message;
        EXPECT_FALSE(link->broken);
        EXPECT_EQ(link->client.edition, c.edition);
        auto hello = request_hello(*link);
        ASSERT_TRUE(hello) << hello.error().message;
        EXPECT_EQ(qvproto::text_map_get(*hello, "role"), c.role) << c.edition;
        EXPECT_EQ(qvproto::text_map_get(*hello, "version"), "27.1.49.7333");
        EXPECT_EQ(qvproto::text_map_get(*hello, "protocol"), "1");
    }
}

// A disk is faked by a symlink in the listed disks folder. The link's name gives the number, so
// disk3 is listed as PhysicalDrive3, and the size comes from the image file behind it.
TEST(EngineConnection, ListsTheTestDisksAndKeepsServingTheLink) {
    engine::testing::TempHost host;
    auto image = host.path() / "disk.img";
    std::filesystem::create_directories(qvwin::listed_disks_dir());
    { std::ofstream(image).close(); }
    // resize_file needs an existing file, so an empty one is created and closed first. 8 << 20 is
    // 8388608 bytes, the size expected in the listing.
    std::filesystem::resize_file(image, 8 << 20);
    std::filesystem::create_symlink(image, qvwin::listed_disks_dir() / "disk3");
    RunningEngine engine;
    ASSERT_TRUE(engine.ready()) << engine.output();
    auto link = open_engine_link(testing::test_client());
    ASSERT_TRUE(link);
    // The second round uses the same link, so it fails if the first reply left unread bytes behind
    // or closed the connection.
    for (int round = 0; round < 2; ++round) {
        auto disks = request_disk_list(*link);
        ASSERT_TRUE(disks) << disks.error().message;
        ASSERT_EQ(disks->size(), 1u);
        const auto& disk = disks->front();
        EXPECT_EQ(disk.bsd_name, "PhysicalDrive3");
        EXPECT_EQ(disk.disk_path, "\\\\.\\PhysicalDrive3");
        EXPECT_EQ(disk.size_bytes, 8u << 20);
        EXPECT_EQ(disk.holder, "none");
    }
}

TEST(EngineConnection, TheEnginesOwnRefusalsKeepTheirCodeAndTheLink) {
    engine::testing::TempHost host;
    RunningEngine engine;
    ASSERT_TRUE(engine.ready()) << engine.output();
    auto link = open_engine_link(testing::test_client());
    ASSERT_TRUE(link);
    // The empty string is the drive, and both calls are turned down for it before the rest of the
    // request matters.
    auto guest = send_guest_request(*link, "", {1, 1, 0, {}});
    ASSERT_FALSE(guest);
    EXPECT_EQ(guest.error().code, status_number(StatusCode::BadRequest));
    EXPECT_EQ(guest.error().message, "missing drive");
    auto stop = request_stop_rescue(*link, "");
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().message, "missing drive");
    // A refusal is a complete, well-formed reply, so the link stays usable, and the hello after it
    // has to succeed on the same connection.
    EXPECT_FALSE(link->broken);
    EXPECT_TRUE(request_hello(*link));
}

TEST(EngineConnection, AnEngineOutsideDevelopmentRefusesAProgramFromElsewhere) {
    engine::testing::TempHost host;
    // Without --dev the engine checks which program is calling, and this test binary is not one it
    // accepts.
    RunningEngine engine({"--rescue"});
    ASSERT_TRUE(engine.ready()) << engine.output();
    auto link = open_engine_link(testing::test_client());
    ASSERT_TRUE(link);  // the app itself runs from elsewhere, so it takes any server
    auto hello = request_hello(*link);
    // Opening the link succeeds and the refusal shows up at the first request. Which of the two
    // errors arrives depends on timing, so both branches below count as a pass.
    ASSERT_FALSE(hello);
    // The engine answers before it hangs up; a client that reads late sees the hang-up.
    if (hello.error().code == status_number(StatusCode::Refused)) {
        EXPECT_EQ(hello.error().message, "not a Kestrelvane program");
    } else {
        EXPECT_EQ(hello.error().code, status_number(StatusCode::Unavailable));
    }
}

// Stops the service it names when the test ends, passed or failed.
struct ServiceStopper {
    std::string name;
    // Being a destructor, this also runs when an ASSERT returns early from the test. The result is
    // dropped because the test's outcome is already settled by then.
    ~ServiceStopper() { (void)qvwin::stop_service_and_wait(name, 20'000); }
};

// No engine is started here, just a service registered under the name the client looks for.
// open_engine_link has to find the pipe unserved, start the service and then connect.
TEST(EngineConnection, StartsTheServiceWhenThePipeIsNotServed) {
    engine::testing::TempHost host;
    // The program path is quoted so that a space in it does not split the command.
    std::string command = std::string("\"") + KV_ENGINE_PROGRAM + "\" service --rescue --dev";
    ASSERT_TRUE(qvwin::scm_create_service("KestrelvaneRescueEngine", "Kestrelvane Rescue Engine", command));
    // Declared after host and before link, so on the way out the link closes first, then the
    // service stops, and the temporary host goes last while nothing is running in it.
    ServiceStopper stopper{"KestrelvaneRescueEngine"};
    auto link = open_engine_link(testing::test_client());
    ASSERT_TRUE(link) << link.error().message;
    auto hello = request_hello(*link);
    ASSERT_TRUE(hello) << hello.error().message;
    EXPECT_EQ(qvproto::text_map_get(*hello, "role"), "rescue");
    // A running service process shows that the answer came through the service start and not from
    // an engine left over from elsewhere.
    EXPECT_TRUE(running_service_pid("KestrelvaneRescueEngine"));
}

TEST(EngineConnection, AMissingServiceSaysWhyItCouldNotStart) {
    engine::testing::TempHost host;
    auto started = std::chrono::steady_clock::now();
    // No service is registered in this fresh host, so the start fails at once and there is no pipe
    // worth waiting for.
    auto link = open_engine_link(testing::test_client("disk"));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().code, status_number(StatusCode::Unavailable));
    EXPECT_TRUE(link.error().fields.empty());
    // The reason in the app's own words, not the system's text in the system's language.
    EXPECT_EQ(link.error().message, "Kestrelvane 后台服务没有运行，也没能启动（服务没有安装）");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // no 15 s wait for a pipe
}

// A server of another user is refused before a byte is sent.
TEST(EngineConnection, RefusesAServerOfAnotherUser) {
    // Serving a socket as a different user takes root rights, so the test is skipped without them.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
    engine::testing::TempHost host;
    // This is the path the default test client connects to, so the foreign server has to sit
    // exactly there. Its folder must exist before the socket can be bound.
    auto path = qvwin::pipe_socket_path(testing::kRescuePipe).value();
    std::filesystem::create_directories(path.parent_path());
    testing::OtherUserSocket other(path);
    ASSERT_TRUE(other.ready());
    auto link = open_engine_link(testing::test_client());
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().code, status_number(StatusCode::Unavailable));
    // The text in the brackets describes the server found, so just the fixed start is compared.
    EXPECT_TRUE(link.error().message.starts_with("连接到的不是 Kestrelvane 后台服务（"))
        << link.error().message;
}

// Replies the engine never sends: every one breaks the link with the connection text.
TEST(EngineConnection, BrokenRepliesBreakTheLink) {
    engine::testing::TempHost host;
    struct Case {
        const char* what;
        std::function<void(ScriptedPeer&)> script;
        // A substring looked for in the error's "detail" field. An empty string is found in any
        // text, so such a case accepts whatever detail comes.
        std::string detail_part;
    };
    std::vector<Case> cases{
        {"garbage",
         [](ScriptedPeer& p) {
             (void)p.read_request();
             // The length 8 is given because the text starts with zero bytes, and a plain literal
             // would end at the first one. Those four zeros are read as the frame length 0.
             p.send_raw(std::string("\0\0\0\0junk", 8));
         },
         "bad frame length 0"},
        {"closed after the header",
         [](ScriptedPeer& p) {
             (void)p.read_request();
             // The header announces 40 but no body follows, so the hang-up reaches the client in
             // the middle of a frame.
             p.send_raw(testing::frame_bytes(40, 2, ""));
             p.hang_up();
         },
         "failed to fill whole buffer"},
        {"oversized",
         [](ScriptedPeer& p) {
             (void)p.read_request();
             // 0x04000001 is 67108865, one more than 64 MiB. The length alone gets the frame
             // refused: the client must not wait for, or make room for, a body that large.
             p.send_raw(testing::frame_bytes(0x04000001, 2, "{"));
         },
         "bad frame length 67108865"},
        {"not JSON",
         [](ScriptedPeer& p) {
             (void)p.read_request();
             p.send_raw(testing::frame_bytes(4, 2, "{x}"));
         },
         ""},
        {"stalled mid-reply",
         [](ScriptedPeer& p) {
             (void)p.read_request();
             // The reply has begun but never ends, and wait_for_close keeps the connection open,
             // so the 300 ms deadline is what ends the call. Error 1460 is the Windows timeout
             // code. Once part of a frame has been read the stream has lost its place, so this
             // timeout breaks the link, unlike one where no reply has begun.
             p.send_raw(testing::frame_bytes(40, 2, "{\"ok\":"));
             p.wait_for_close();
         },
         "(os error 1460)"},
    };
    for (const auto& c : cases) {
        ScriptedEngine server(c.script);
        auto link = open_engine_link(testing::test_client());
        ASSERT_TRUE(link) << c.what;
        auto started = std::chrono::steady_clock::now();
        auto hello = request_hello(*link, 300ms);
        ASSERT_FALSE(hello) << c.what;
        // The bound is far above the 300 ms deadline, so a slow machine passes while a client that
        // ignores its deadline does not.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.what;
        EXPECT_EQ(hello.error().message, kBroke) << c.what;
        EXPECT_EQ(hello.error().code, status_number(StatusCode::Unavailable)) << c.what;
        // value_or("?") keeps a missing detail from passing where some wording is expected, since
        // "?" contains none of the non-empty parts.
        EXPECT_NE(
            qvproto::text_map_get(hello.error().fields, "detail").value_or("?").find(c.detail_part),
            std::string::npos)
            << c.what << ": " << qvproto::text_map_get(hello.error().fields, "detail").value_or("");
        EXPECT_TRUE(link->broken) << c.what;
        // A broken link answers later calls with its own fixed detail and does not repeat the
        // first failure's, so the caller has to open a new link.
        auto again = request_hello(*link, 300ms);
        ASSERT_FALSE(again);
        EXPECT_EQ(qvproto::text_map_get(again.error().fields, "detail"),
                  "the connection to the engine broke");
    }
}

// A reply that has not begun by the deadline is a slow answer: the link serves on, and the late
// reply is read off before the next call's own.
TEST(EngineConnection, AReplyNotBegunByTheDeadlineLeavesTheLinkServing) {
    engine::testing::TempHost host;
    ScriptedEngine server([](ScriptedPeer& p) {
        (void)p.read_request();
        // 600 ms is well past the 200 ms the first call allows, and well within the 5 s the second
        // one has.
        std::this_thread::sleep_for(600ms);
        p.reply(R"({"ok":true,"fields":{"late":"1"}})");
        while (p.read_request()) p.reply(R"({"ok":true,"fields":{"late":"0"}})");
    });
    auto link = open_engine_link(testing::test_client());
    ASSERT_TRUE(link);
    // The deadline passes with no byte of the reply received, so the stream is still at a frame
    // boundary and can be used again.
    auto slow = request_hello(*link, 200ms);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(is_slow_answer(slow.error()));
    EXPECT_EQ(slow.error().message, "Kestrelvane 后台服务没有及时回答，可能正在等磁盘响应。请稍后再试。");
    EXPECT_FALSE(link->broken);
    auto next = request_hello(*link, 5s);
    ASSERT_TRUE(next) << next.error().message;
    // The delayed reply carries "1" and later ones "0". Seeing "0" proves that the second call
    // skipped the overdue reply and did not take it for its own.
    EXPECT_EQ(qvproto::text_map_get(*next, "late"), "0");
}

TEST(EngineConnection, EventsAndOddKindsBeforeTheReplyAreDropped) {
    engine::testing::TempHost host;
    ScriptedEngine server([](ScriptedPeer& p) {
        while (p.read_request()) {
            // Each request gets three frames: an event, one of the unknown kind 7, and the reply.
            // The client has to pass over the first two without breaking the link or returning
            // early.
            p.send(qvproto::kFrameEvent, qvproto::parse_json("{\"kind\":\"heartbeat\"}").value());
            p.send(7, qvproto::parse_json("{}").value());
            p.reply("{\"ok\":true,\"code\":0,\"fields\":{\"role\":\"rescue\",\"n\":5}}");
        }
    });
    auto link = open_engine_link(testing::test_client());
    ASSERT_TRUE(link);
    for (int i = 0; i < 2; ++i) {
        auto hello = request_hello(*link);
        ASSERT_TRUE(hello) << hello.error().message;
        // The reply's "n":5 is missing here because a field whose value is not text is left out of
        // the map.
        EXPECT_EQ(*hello, (qvproto::TextMap{{"role", "rescue"}}));
    }
}

TEST(EngineConnection, FailedRepliesKeepTheEnginesWords) {
    engine::testing::TempHost host;
    struct Case {
        std::string reply;
        std::int64_t code;
        std::string message;
        qvproto::TextMap fields;
    };
    // What the cases pin down: 3302.9 still arrives as NotFound's whole number, and a code sent as
    // text counts as 0. "ok" has to be the boolean true, so "yes" is a failure. A reply with
    // "ok":true still fails as BadRequest when the guestResponse or rescue inside it lacks a
    // required member.
    std::vector<Case> cases{
        {R"({"ok":false,"error":"No rescue r9","code":3302.9,"fields":{"n":1,"reason":"gone"}})",
         status_number(StatusCode::NotFound),
         "No rescue r9",
         {{"reason", "gone"}}},
        {R"({"ok":false,"code":"3302"})", 0, "", {}},
        {R"({"ok":true,"guestResponse":{"requestID":1,"command":1,"statusCode":0}})",
         status_number(StatusCode::BadRequest),
         "missing flags",
         {}},
        {R"({"ok":true,"rescue":{"id":"r1"}})", status_number(StatusCode::BadRequest), "missing owner", {}},
        {R"({"ok":"yes"})", 0, "", {}},
    };
    for (const auto& c : cases) {
        ScriptedEngine server([&](ScriptedPeer& p) {
            while (p.read_request()) p.reply(c.reply);
        });
        auto link = open_engine_link(testing::test_client());
        ASSERT_TRUE(link);
        auto reply = engine_call(*link, "hello", std::nullopt, {});
        ASSERT_FALSE(reply) << c.reply;
        EXPECT_EQ(reply.error().code, c.code) << c.reply;
        EXPECT_EQ(reply.error().message, c.message) << c.reply;
        EXPECT_EQ(reply.error().fields, c.fields) << c.reply;
        // Even a reply with wrong contents came in a complete frame, so the link stays in step and
        // is kept.
        EXPECT_FALSE(link->broken) << c.reply;
    }
}

TEST(EngineConnection, ServerCheckInsideTheInstallation) {
    testing::EnvGuard env;
    env.set("ProgramW6432", "C:\\Program Files\\\\");
    // ProgramW6432 is used when it is set. Both trailing backslashes are cut, the path is
    // lower-cased, and "/kestrelvane/" is added with forward slashes.
    EXPECT_EQ(engine_folder_prefix(), "c:\\program files/kestrelvane/");
    env.set("ProgramW6432", std::nullopt);
    // With ProgramW6432 unset, ProgramFiles takes its place, and its trailing slash is cut so that
    // the prefix does not get a double one.
    env.set("ProgramFiles", "/opt/Programs/");
    std::string prefix = engine_folder_prefix();
    EXPECT_EQ(prefix, "/opt/programs/kestrelvane/");

    struct Case {
        std::string own;
        std::optional<std::uint32_t> service_pid;
        std::optional<std::string> image;
        bool accepted;
    };
    // In order: a program outside the prefix accepts any server. Inside it, a service pid equal to
    // the peer's 42 is enough without an image path. With no service pid, an image under the
    // prefix is enough, whatever its letter case. Pid 7 with an image elsewhere is refused, and so
    // is a server about which nothing is known.
    for (const auto& c : std::vector<Case>{
             {"/home/dev/build/app", std::nullopt, "/tmp/impostor", true},
             {"/opt/Programs/Kestrelvane/app", 42, std::nullopt, true},
             {"/opt/Programs/Kestrelvane/app", std::nullopt,
              "/OPT/programs/KESTRELVANE/Engine/engine", true},
             {"/opt/Programs/Kestrelvane/app", 7, "/tmp/impostor", false},
             {"/opt/Programs/Kestrelvane/app", std::nullopt, std::nullopt, false},
         }) {
        EXPECT_EQ(server_accepted(c.own, prefix, c.service_pid, 42, c.image), c.accepted) << c.own;
    }
}

// The engine's whole texts are shown in the window's language; a text that carries an argument
// is never taken apart by its words (its failure is told by a reason where it is known).
TEST(EngineConnection, StateTextsInTheCurrentLanguage) {
    LanguageGuard guard;
    const std::string stopping = "后台服务正在停止，请稍后再试。";
    // In language 0 the engine's text is returned as it came.
    current_language = 0;
    EXPECT_EQ(engine_state_text(stopping), stopping);
    current_language = 2;  // English
    EXPECT_EQ(engine_state_text(""), "");
    EXPECT_EQ(engine_state_text(stopping), tr(stopping));
    // Guards the line above: if the translation were missing, tr could return its input and the
    // equality would prove nothing.
    EXPECT_NE(engine_state_text(stopping), stopping);
    EXPECT_EQ(engine_state_text(std::string(kBroke)), tr(kBroke));
    // These carry an argument or are not known whole texts, so they come back unchanged even in
    // English.
    for (const std::string message : {
             "Kestrelvane 后台服务没有运行，也没能启动（The service does not exist. (os error 1060)）",
             "连接到的不是 Kestrelvane 后台服务（无法识别的程序），已断开。请重新安装 Kestrelvane，或检查电脑上的可疑程序。",
             "需要 Windows 的“虚拟机平台”功能：whatever",
             "E: 上一次关闭时，Windows 的读写卡住了，还没有完全放开。请稍等一会儿再试；一直不行就拔下重插，或重启电脑。",
             "No rescue r4",
         })
        EXPECT_EQ(engine_state_text(message), message);
}

// The app's own connection failures are made in the window's language, argument and all.
TEST(EngineConnection, ConnectionFailuresAreMadeInTheCurrentLanguage) {
    LanguageGuard guard;
    current_language = 2;  // English
    engine::testing::TempHost host;
    auto link = open_engine_link(testing::test_client("disk"));
    ASSERT_FALSE(link);
    // Why the service did not start is told in the app's words too, not the system's.
    EXPECT_EQ(link.error().message,
              format_translated("Kestrelvane 后台服务没有运行，也没能启动（{0}）", tr("服务没有安装")));
    // The translated text must not keep a piece of the Chinese sentence.
    EXPECT_EQ(link.error().message.find("也没能启动"), std::string::npos) << link.error().message;

    // The checks above need no special rights and have already run. Just the second half is
    // skipped without root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
    auto path = qvwin::pipe_socket_path(testing::kRescuePipe).value();
    std::filesystem::create_directories(path.parent_path());
    testing::OtherUserSocket other(path);
    ASSERT_TRUE(other.ready());
    auto refused = open_engine_link(testing::test_client());
    ASSERT_FALSE(refused);
    // The reason inside the brackets is not known here, so \x01 takes its place in the translated
    // sentence. Splitting at that mark gives the text before and after the reason, and the message
    // must start with one and end with the other.
    const std::string shape = format_translated(
        "连接到的不是 Kestrelvane 后台服务（{0}），已断开。请重新安装 Kestrelvane，或检查电脑上的可疑程序。", "\x01");
    const std::string& message = refused.error().message;
    EXPECT_TRUE(message.starts_with(shape.substr(0, shape.find('\x01'))) &&
                message.ends_with(shape.substr(shape.find('\x01') + 1)))
        << message;
    EXPECT_EQ(message.find("连接到的不是"), std::string::npos) << message;
}

}  // namespace
}  // namespace apps
