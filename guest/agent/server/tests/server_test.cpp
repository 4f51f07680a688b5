// The real agent's connection server: limits, bad frames, sessions, the request lock, shutdown.
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "agent_harness.hpp"
#include "guest/agent/core/agent.hpp"
#include "qvproto/guest_frame.hpp"

namespace vellumd::testing {
namespace {

using qvproto::GuestOp;
constexpr auto op(GuestOp o) { return static_cast<std::uint16_t>(o); }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. The do-while makes it one statement.
#define SKIP_UNLESS_AGENT_CAN_RUN()                              \
    do {                                                         \
        std::string reason = agent_skip_reason();                \
        if (!reason.empty()) GTEST_SKIP() << reason;             \
    } while (0)

// Zero, a number with a letter behind it, and 4294967296, one more than 32 bits can hold, all
// leave the agent on 4040. The well-formed 5000 shows that the variable is read at all.
TEST(AgentServer, ListenPortFromTheEnvironment) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    struct Case {
        const char* value;
        const char* socket;
    } cases[] = {{"0", "4040"}, {"4294967296", "4040"}, {"12a", "4040"}, {"", "4040"}, {"5000", "5000"}};
    for (const auto& c : cases) {
        AgentOptions options;
        options.env = {std::string("VIRTIOFS_VSOCK_PORT=") + c.value};
        AgentProcess agent(options);
        // The socket's file name is the port number, so the expected port replaces whatever
        // follows the last slash of the harness's path.
        std::string socket = agent.socket_path().substr(0, agent.socket_path().rfind('/') + 1) + c.socket;
        bool present = false;
        // Polls for up to 250 x 20 ms, or five seconds, since the agent creates its socket some
        // time after the process starts.
        for (int i = 0; i < 250 && !present; ++i) {
            struct stat st {};
            present = ::stat(socket.c_str(), &st) == 0;
            if (!present) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(present) << c.value;
    }
}

TEST(AgentServer, PingStatusAndUnknownOperations) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    AgentProcess agent;
    GuestClient client = agent.connect();
    Reply pong = client.call(op(GuestOp::ping));
    ASSERT_EQ(pong.status, 0u);
    auto form = pong.form();
    EXPECT_EQ(form["message"], "pong");
    EXPECT_EQ(form["server_instance"].size(), 16u);
    EXPECT_EQ(pong.body.find("prepared="), std::string::npos);

    Reply status = client.call(op(GuestOp::status));
    ASSERT_EQ(status.status, 0u);
    // rfind from position 0 can match only at the very start, so this pins the order of the
    // leading fields as well as their values.
    EXPECT_EQ(status.body.rfind("prepared=0&transport=vsock&listen_port=4040&api_version=2&max_body=1064960", 0), 0u);
    auto s = status.form();
    EXPECT_EQ(s["sessions"], "");
    EXPECT_EQ(s["last_output"], "");
    EXPECT_EQ(s["exposure"], "preview");

    // Peers count on the operations 1..33 and nothing beside them.
    for (std::uint16_t code : {0, 34}) {
        Reply r = client.call(code);
        EXPECT_EQ(r.status, ENOSYS);
        EXPECT_EQ(r.message(), "unsupported opcode " + std::to_string(code));
    }
    Reply mount = client.call(op(GuestOp::mountExport), {{"device", "/dev/vdb1"}});
    EXPECT_EQ(mount.status, EINVAL);
    EXPECT_EQ(mount.message(), "mount_export requires target");
    // A request whose form flag is clear carries no pairs.
    Reply unflagged = client.call_raw(op(GuestOp::readFile), "path=/x&length=1", 0);
    // The body does hold a path, so this message shows that the agent went by the flag and did not
    // parse the text.
    EXPECT_EQ(unflagged.message(), "read_file requires path");
}

// The address list is kept between replies, so a change of the machine's addresses must show in
// the very next reply, and so must its undoing.
TEST(AgentServer, StatusAddressesFollowEveryChange) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    AgentOptions options;
    // A network namespace of its own starts the agent without addresses and keeps the links made
    // below off the host.
    options.private_network = true;
    AgentProcess agent(options);
    GuestClient client = agent.connect();
    // Joins both fields with a space, so a machine without addresses reads as a single space.
    auto addresses = [&] {
        auto form = client.call(op(GuestOp::status)).form();
        return form["preferred_ipv4"] + " " + form["ipv4_addresses"];
    };
    // Enters only the network namespace of the agent's process. The command is wrapped in single
    // quotes and so must not contain one.
    auto in_agent_net = [&](const std::string& command) {
        return run_shell("nsenter -t " + std::to_string(agent.agent_pid()) + " -n sh -c '" + command + "'");
    };
    EXPECT_EQ(addresses(), " ");
    ASSERT_EQ(in_agent_net("ip link add kvt0 type veth peer name kvt1 && ip addr add 10.78.0.5/24 dev kvt0"), 0);
    EXPECT_EQ(addresses(), "10.78.0.5 10.78.0.5");
    // One address comes and one goes in the same step, on different links. The count stays at one,
    // so a check that compared only the number of addresses would miss the change.
    ASSERT_EQ(in_agent_net("ip addr add 10.79.0.7/24 dev kvt1 && ip addr del 10.78.0.5/24 dev kvt0"), 0);
    EXPECT_EQ(addresses(), "10.79.0.7 10.79.0.7");
    // Removing one end of a veth pair removes the other too, so the address on kvt1 goes with it.
    ASSERT_EQ(in_agent_net("ip link del kvt0"), 0);
    EXPECT_EQ(addresses(), " ");
}

TEST(AgentServer, BadFramesCloseTheConnectionWithoutReply) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    AgentProcess agent;
    {
        GuestClient client = agent.connect();
        // A whole header's worth of bytes is sent, so the agent has something to refuse and isn't
        // just waiting for the rest.
        std::string header(36, '\0');
        header[0] = 'X';
        ASSERT_TRUE(::send(client.fd(), header.data(), header.size(), 0) == 36);
        EXPECT_TRUE(client.closed_by_peer());
    }
    {
        GuestClient client = agent.connect();
        unsigned char bytes[36];
        qvproto::GuestFrameHeader h;
        h.version = 2;
        qvproto::encode_guest_header(h, bytes);
        ASSERT_EQ(::send(client.fd(), bytes, 36, 0), 36);
        EXPECT_TRUE(client.closed_by_peer());
    }
    {
        GuestClient client = agent.connect();
        unsigned char bytes[36];
        qvproto::GuestFrameHeader h;
        h.command = 1;
        // One byte over the limit, and no body follows: the agent has to refuse on the header
        // alone, before it reads or stores anything of the body.
        h.body_length = qvproto::kGuestMaxRequestBody + 1;
        qvproto::encode_guest_header(h, bytes);
        ASSERT_EQ(::send(client.fd(), bytes, 36, 0), 36);
        EXPECT_TRUE(client.closed_by_peer());
    }
    {
        // A body of exactly the limit is served.
        GuestClient client = agent.connect();
        // The other side of the boundary: together with the case above, this fixes the limit as
        // inclusive.
        Reply r = client.call_raw(op(GuestOp::ping), std::string(qvproto::kGuestMaxRequestBody, 'a'), 1);
        EXPECT_EQ(r.status, 0u);
    }
    {
        // A peer that dies in the middle of a frame leaves the agent serving others.
        GuestClient dying = agent.connect();
        // Twenty of the header's 36 bytes, so the agent is still waiting for the rest when the
        // peer goes away.
        std::string partial(20, '\0');
        ASSERT_EQ(::send(dying.fd(), partial.data(), partial.size(), 0), 20);
    }
    GuestClient after = agent.connect();
    EXPECT_EQ(after.call(op(GuestOp::ping)).status, 0u);
}

// The agent reads what has arrived of a connection at once: requests that come together, one
// whose body is larger than what is read at once, and one that comes in pieces are each answered
// in turn, with nothing of one taken for the next.
TEST(AgentServer, RequestsTogetherOrInPiecesAreEachAnswered) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    AgentProcess agent;
    GuestClient client = agent.connect();
    // Builds the header and body as one string, so that a test can join several frames or cut one
    // anywhere. Flag 1 marks a form body and is set only when there is one.
    auto frame = [](GuestOp command, const std::string& body, std::uint32_t id) {
        qvproto::GuestFrameHeader header;
        header.command = op(command);
        header.request_id = id;
        header.flags = body.empty() ? 0 : 1;
        header.body_length = body.size();
        unsigned char bytes[qvproto::kGuestHeaderSize];
        qvproto::encode_guest_header(header, bytes);
        return std::string(reinterpret_cast<char*>(bytes), sizeof bytes) + body;
    };
    auto send_text = [&](const std::string& text) {
        // MSG_NOSIGNAL turns a connection closed by the agent into a failed assertion; otherwise
        // SIGPIPE would end the whole test program.
        return ::send(client.fd(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    // The padding alone is three times the read-ahead, so the agent must go on reading for this
    // body and stop exactly at its end, where the next ping begins.
    const std::string large = "path=&pad=" + std::string(3 * kRequestReadAhead, 'p');
    ASSERT_TRUE(send_text(frame(GuestOp::ping, "", 1) + frame(GuestOp::readFile, "length=1", 2) +
                          frame(GuestOp::readFile, large, 3) + frame(GuestOp::ping, "", 4)));
    // Replies are read in the order of sending; a slip in framing would show as a wrong message or
    // a missing reply.
    for (const char* expected : {"pong", "read_file requires path", "read_file requires path", "pong"}) {
        Reply reply;
        ASSERT_TRUE(client.read_reply(reply)) << expected;
        EXPECT_EQ(reply.message(), expected);
    }

    const std::string pieces = frame(GuestOp::readFile, "length=1&path=", 5);
    for (std::size_t at : {std::size_t{0}, std::size_t{10}, qvproto::kGuestHeaderSize + 3}) {
        // With a 36-byte header and a 14-byte body the cuts fall at 10 and 39, giving pieces of
        // 10, 29 and 11 bytes. One cut is inside the header, the other inside the body.
        std::size_t end = at == 0 ? 10 : at == 10 ? qvproto::kGuestHeaderSize + 3 : pieces.size();
        ASSERT_TRUE(send_text(pieces.substr(at, end - at)));
        // Gives the agent time to read each piece by itself; without the pause the kernel could
        // hand them over joined.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    Reply reply;
    ASSERT_TRUE(client.read_reply(reply));
    EXPECT_EQ(reply.message(), "read_file requires path");
    // A ping on the same connection shows that no bytes of the cut request were left over.
    EXPECT_EQ(client.call(op(GuestOp::ping)).message(), "pong");
}

TEST(AgentServer, AConnectionBeyondTheLimitIsRefused) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    AgentProcess agent;
    std::vector<GuestClient> clients;
    for (int i = 0; i < vellumd::kMaxConnections; ++i) {
        clients.push_back(agent.connect());
        // The ping proves that this connection was accepted and is being served, so each one holds
        // a slot before the next is opened.
        ASSERT_EQ(clients.back().call(op(GuestOp::ping)).status, 0u);
    }
    GuestClient extra = agent.connect();
    EXPECT_TRUE(extra.closed_by_peer());
    // Destroying the client closes its socket. The agent notices from its own side, hence the
    // pause before trying again.
    clients.pop_back();
    // The slot comes back once a connection ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    GuestClient again = agent.connect();
    EXPECT_EQ(again.call(op(GuestOp::ping)).status, 0u);
    EXPECT_NE(agent.log().find(fmt::format("refused a vsock connection: {} connections open", vellumd::kMaxConnections)),
              std::string::npos);
}

TEST(AgentServer, OnlyTheAllowedPeerIsServed) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    // The first round runs without the variable and expects a refusal, the second names the peer's
    // uid and expects service, so the setting alone makes the difference.
    for (bool allowed : {false, true}) {
        AgentOptions options;
        if (allowed) options.env = {"KESTRELVANE_VSOCK_PEER_UID=65534"};
        AgentProcess agent(options);
        // A successful call from the test's own user shows that the socket exists before its mode
        // is changed.
        agent.connect().call(op(GuestOp::ping));
        // The directory and socket are opened up to other users so that file permissions don't
        // stop the child; the agent's own uid check has to decide.
        std::string dir = agent.socket_path().substr(0, agent.socket_path().rfind('/'));
        ::chmod(dir.c_str(), 0755);
        ::chmod(agent.socket_path().c_str(), 0777);
        pid_t child = ::fork();
        if (child == 0) {
            // The group is changed first, because once the uid is dropped the process may no
            // longer do so. Exit codes tell the outcomes apart: 2 for a failed switch, 3 for no
            // connection, 10 for served, 11 for refused. _exit keeps the child from running the
            // parent's destructors, which include the agent's.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
            int fd = agent.try_connect();
            if (fd < 0) ::_exit(3);
            GuestClient client(fd);
            Reply reply = client.call(op(GuestOp::ping));
            ::_exit(reply.status == 0 ? 10 : 11);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), allowed ? 10 : 11);
        if (!allowed) {
            EXPECT_NE(agent.log().find("refused a vsock connection from uid 65534"), std::string::npos);
        }
    }
}

TEST(AgentServer, SessionsResolveOnlyForLockedOperations) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    AgentProcess agent;
    GuestClient client = agent.connect();
    EXPECT_EQ(client.call(op(GuestOp::status), {{"session", std::string(32, 'a')}}).status, EINVAL);
    Reply bad = client.call(op(GuestOp::status), {{"session", "d.1"}});
    EXPECT_EQ(bad.status, EINVAL);
    EXPECT_EQ(bad.message(), "invalid session d.1");
    // Lock-free operations never create a session.
    client.call(op(GuestOp::readFile), {{"session", "lf"}, {"path", "/nowhere"}, {"length", "1"}});
    // Still empty after a readFile that named session lf, and after the two refused ids above.
    EXPECT_EQ(client.call(op(GuestOp::status)).form()["sessions"], "");

    Reply one = client.call(op(GuestOp::status), {{"session", "d1"}});
    auto f = one.form();
    EXPECT_EQ(f["session"], "d1");
    EXPECT_EQ(f["session_path"], "");
    EXPECT_EQ(f["session_readonly"], "0");
    // An idle session is recycled: nine ids fit because none of them is mounted.
    for (int i = 2; i <= 9; ++i) {
        EXPECT_EQ(client.call(op(GuestOp::status), {{"session", "d" + std::to_string(i)}}).status, 0u);
    }
    std::string sessions = client.call(op(GuestOp::status)).form()["sessions"];
    // Seven commas separate eight entries: of the nine ids d1 to d9, one gave up its slot. The
    // newest, d9, must be among those left.
    EXPECT_EQ(std::count(sessions.begin(), sessions.end(), ','), 7);
    EXPECT_NE(sessions.find("d9"), std::string::npos);
}

TEST(AgentServer, ReadOnlyPolicySurvivesARestart) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    AgentOptions options;
    // Both files are in place before the agent starts, as an earlier run would leave them. The
    // test sends no request that sets a policy, so the values below can come only from them.
    options.run_files = {{"/run/kestrelvane/policy-readonly", "readonly\n"},
                         {"/run/kestrelvane/vellum-started", "1\n"}};
    AgentProcess agent(options);
    auto f = agent.connect().call(op(GuestOp::status)).form();
    EXPECT_EQ(f["access_policy"], "readonly");
    EXPECT_EQ(f["access_policy_locked"], "1");
}

TEST(AgentServer, LockFreeOperationsRunWhileALockedOneHoldsTheLock) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    // Keeps the mount request busy for three seconds and then fails it; 32 is mount's exit code
    // for a failed mount.
    std::string fakes = make_fake_bin({{"mount", "sleep 3; exit 32"}});
    AgentOptions options;
    options.fake_bin = fakes;
    AgentProcess agent(options);
    GuestClient slow = agent.connect();
    GuestClient fast = agent.connect();
    GuestClient locked = agent.connect();
    // Makes sure the agent is answering before the clock starts, so its start-up time doesn't
    // count against the limits below.
    ASSERT_EQ(fast.call(op(GuestOp::ping)).status, 0u);
    auto start = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] { return slow.call(op(GuestOp::mountHostShare)); });
    // Leaves the mount request time to take the lock before the others are sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(fast.call(op(GuestOp::ping)).status, 0u);
    EXPECT_EQ(fast.call(op(GuestOp::statItem), {{"path", "/run/kestrelvane/vol/none/x"}}).status, ENOTCONN);
    // The fake mount sleeps until at least three seconds, so answers within two prove that both
    // calls ran while the lock was held.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    // A locked operation waits for the slow one.
    Reply status = locked.call(op(GuestOp::status));
    EXPECT_EQ(status.status, 0u);
    // Slightly under the three seconds of the sleep, to allow for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    Reply mounted = pending.get();
    EXPECT_EQ(mounted.status, EPIPE);
    // calls.log records the command lines the fake tools were given, which also shows the tag and
    // target placed after "--".
    EXPECT_NE(read_file(fakes + "/calls.log").find("mount -t virtiofs -- host-share /run/kestrelvane/host-share"),
              std::string::npos);
    run_shell("rm -rf '" + fakes + "'");
}

// Operands taken from a request can never be read as a tool's options.
TEST(AgentServer, RequestOperandsNeverBecomeToolOptions) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    std::string fakes = make_fake_bin({{"mount", "exit 0"}, {"btrfs", "exit 0"}});
    AgentOptions options;
    options.fake_bin = fakes;
    AgentProcess agent(options);
    GuestClient c = agent.connect();
    // The path looks like an option but is passed on as an operand: both list calls must have "--"
    // in front of it.
    EXPECT_EQ(c.call(op(GuestOp::listSnapshots), {{"path", "-h"}}).status, 0u);
    Reply tag = c.call(op(GuestOp::mountHostShare), {{"tag", "-oremount"}, {"target", "/run/kestrelvane/host-share/t"}});
    EXPECT_EQ(tag.status, EINVAL);
    EXPECT_EQ(tag.message(), "host share -oremount cannot be mounted at /run/kestrelvane/host-share/t");
    std::string calls = read_file(fakes + "/calls.log");
    EXPECT_NE(calls.find("btrfs subvolume list -a -g -- -h\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("btrfs subvolume list -s -a -- -h\n"), std::string::npos) << calls;
    // The refused tag must not reach any tool, so its text may not appear anywhere in the log, not
    // just in a mount call.
    EXPECT_EQ(calls.find("remount"), std::string::npos) << calls;
    run_shell("rm -rf '" + fakes + "'");
}

TEST(AgentServer, ShutdownEndsTheHostedAgentOnly) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    AgentProcess agent;
    // Stays open throughout, so the test also shows that an idle connection doesn't keep the agent
    // from ending.
    GuestClient other = agent.connect();
    GuestClient client = agent.connect();
    ASSERT_EQ(other.call(op(GuestOp::ping)).status, 0u);
    Reply reply = client.call(op(GuestOp::shutdown));
    ASSERT_EQ(reply.status, 0u);
    auto f = reply.form();
    // This message needs both the request lock and a teardown that finished in time; either one
    // missing gives "shutdown incomplete".
    EXPECT_EQ(f["message"], "shutdown complete");
    EXPECT_EQ(f["last_output"], "drives unmounted, powering off");
    // The reply arrives first and the process ends after it. Exit code 0 is the one
    // power_off_after_shutdown passes to _exit, and a crash would not give it.
    EXPECT_EQ(agent.wait_exit(5000), 0);
}

TEST(AgentServer, FailureWithoutTextCarriesTheSystemText) {
    SKIP_UNLESS_AGENT_CAN_RUN();
    AgentProcess agent;
    GuestClient client = agent.connect();
    Reply r = client.call(op(GuestOp::readFile), {{"path", "/run/kestrelvane/vol/d1/" + std::string(1100, 'a')},
                                                    {"length", "1"}});
    // The status is the errno value itself, and the message is the system's text for it, so the
    // caller still gets a readable reason.
    EXPECT_EQ(r.status, ENAMETOOLONG);
    EXPECT_EQ(r.message(), "File name too long");
}

}  // namespace
}  // namespace vellumd::testing
