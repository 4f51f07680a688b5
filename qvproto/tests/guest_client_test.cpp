/*
 * Checks the guest client from both ends of a socket pair: the code under test sends a request on
 * one end, while a thread playing the agent reads it and answers with bytes prepared by the test.
 * Because replies are built raw, headers that are wrong, short or oversized can be sent as easily
 * as good ones. Other tests cover the form text carried in bodies and the process-wide counter
 * that numbers requests; those that check exact ids set the counter first or run in a process of
 * their own.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "qvproto/guest_client.hpp"
#include "qvproto/tests/fd_stream.hpp"

namespace qvproto {
namespace {

using testing::FdStream;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Raw reply bytes: a header with the given fields followed by `body`.
std::string reply_bytes(GuestFrameHeader h, std::string_view body) {
    unsigned char header[kGuestHeaderSize];
    encode_guest_header(h, header);
    return std::string(reinterpret_cast<char*>(header), sizeof header) + std::string(body);
}

// Magic and version keep their defaults, so the header is valid until a test alters it. The
// command stays 2 even where the request used 30 or 12, and those exchanges succeed: a reply is
// matched by its id, not by its command.
GuestFrameHeader reply_header(std::uint32_t id, std::uint32_t status, std::uint32_t flags, std::uint64_t length) {
    GuestFrameHeader h;
    h.command = 2;
    h.request_id = id;
    h.status_code = status;
    h.flags = flags;
    h.body_length = length;
    return h;
}

// One exchange against an agent thread that reads the request whole, then sends `reply`
// and ends the stream.
struct Exchange {
    // The agent thread fills the two members below, so they may be read only after it has been
    // joined.
    std::expected<GuestMessage, GuestError> result;
    GuestFrameHeader seen;
    Bytes seen_body;
};

// The reply is sent only after the whole request has arrived, and the stream is then ended, so a
// reply that is too short shows as an early end and does not hang the test.
Exchange run_exchange(const GuestMessage& request, const std::string& reply) {
    auto [engine, agent] = testing::socket_pair();
    Exchange out;
    std::thread agent_thread([&out, &agent, &reply] {
        unsigned char header[kGuestHeaderSize];
        // If the client sends no full header, the thread just ends and seen keeps its defaults.
        if (!read_exact(agent, std::as_writable_bytes(std::span(header)))) return;
        out.seen = decode_guest_header(header);
        // Sized from the header just decoded, so that the next read takes the body exactly.
        out.seen_body.resize(out.seen.body_length);
        if (!read_exact(agent, std::as_writable_bytes(std::span(out.seen_body)))) return;
        (void)write_all(agent, std::as_bytes(std::span(reply.data(), reply.size())));
        agent.shutdown_write();
    });
    out.result = guest_exchange(engine, request);
    // Closed before the join: an agent still waiting to read or send is released by this, where
    // joining first could wait for ever.
    engine.close();
    agent_thread.join();
    return out;
}

TEST(GuestExchange, SuccessSendsOneFrameAndReturnsTheReply) {
    // Command 30, id 7, status 0, flags 1 and a form body; the agent must see these same values.
    const GuestMessage request{30, 7, 0, 1, bytes_of("path=%2Fa")};
    auto ex = run_exchange(request, reply_bytes(reply_header(7, 0, 1, 5), "a=1&b"));
    ASSERT_TRUE(ex.result) << ex.result.error().to_string();
    EXPECT_EQ(ex.seen.magic, kGuestMagic);
    EXPECT_EQ(ex.seen.command, 30);
    EXPECT_EQ(ex.seen.request_id, 7u);
    EXPECT_EQ(ex.seen.flags, 1u);
    EXPECT_EQ(ex.seen_body, request.body);
    EXPECT_EQ(ex.result->body, bytes_of("a=1&b"));
    // A name without an equals sign is kept, with an empty value.
    EXPECT_EQ(parse_form_body(*ex.result), (TextMap{{"a", "1"}, {"b", ""}}));
}

// The limit itself is allowed; the next test goes one byte over it.
TEST(GuestExchange, LargestRequestBodyIsSent) {
    const GuestMessage request{12, 1, 0, 1, Bytes(kGuestMaxRequestBody, 'x')};
    auto ex = run_exchange(request, reply_bytes(reply_header(1, 0, 0, 0), ""));
    ASSERT_TRUE(ex.result) << ex.result.error().to_string();
    EXPECT_EQ(ex.seen_body.size(), kGuestMaxRequestBody);
}

TEST(GuestExchange, TooLargeRequestSendsNothing) {
    auto [engine, agent] = testing::socket_pair();
    const GuestMessage request{12, 1, 0, 1, Bytes(kGuestMaxRequestBody + 1, 'x')};
    auto r = guest_exchange(engine, request);
    ASSERT_FALSE(r);
    // The size in the message puts the limit at 1064960 bytes, which is 1 MiB plus 16 KiB.
    EXPECT_EQ(r.error().to_string(), "guest connection: request body too large (1064961 bytes)");
    char probe;
    // The engine's end is still open, so -1 from a call that does not wait means nothing was sent;
    // 0 would have meant a closed stream.
    EXPECT_EQ(::recv(agent.fd(), &probe, 1, MSG_DONTWAIT), -1);
}

// Separates failures of the connection from errors the guest itself reports. A header is refused
// for its magic, version, body length or id; only a sound reply with a status other than 0 becomes
// a guest error. The body limit is 256 MiB, 268435456 bytes, and one byte more is refused on the
// header alone. Status 0xFFFFFFFE is shown as the signed number -2.
TEST(GuestExchange, Failures) {
    // Swaps the four magic bytes end for end and leaves the rest of the header sound.
    auto reversed = reply_bytes(reply_header(7, 0, 0, 0), "");
    std::reverse(reversed.begin(), reversed.begin() + 4);
    GuestFrameHeader v2 = reply_header(7, 0, 0, 0);
    v2.version = 2;
    const struct {
        std::string reply;
        GuestError::Kind kind;
        std::string text;
    } cases[] = {
        {"SFSV", GuestError::Kind::Connection, "guest connection: failed to fill whole buffer"},
        {reversed, GuestError::Kind::Connection, "guest connection: invalid response header"},
        {reply_bytes(v2, ""), GuestError::Kind::Connection, "guest connection: invalid response header"},
        {reply_bytes(reply_header(7, 0, 0, 268'435'457), ""), GuestError::Kind::Connection,
         "guest connection: response body too large (268435457 bytes)"},
        // The largest announced body passes the check; this peer then sends too little.
        {reply_bytes(reply_header(7, 0, 0, 268'435'456), "abc"), GuestError::Kind::Connection,
         "guest connection: failed to fill whole buffer"},
        {reply_bytes(reply_header(8, 0, 0, 0), ""), GuestError::Kind::Connection,
         "guest connection: response id 8 for request 7"},
        // Nothing may follow the one reply a request gets.
        {reply_bytes(reply_header(7, 0, 0, 2), "okxyz"), GuestError::Kind::Connection,
         "guest connection: 3 bytes beyond the reply"},
        {reply_bytes(reply_header(7, 2, 1, 22), "message=No%20such+file"), GuestError::Kind::Guest,
         "guest error 2: No such+file"},
        {reply_bytes(reply_header(7, 2, 0, 4), "oops"), GuestError::Kind::Guest, "guest error 2: oops"},
        {reply_bytes(reply_header(7, 0xFFFFFFFE, 1, 4), "a=\xFF\x62"), GuestError::Kind::Guest,
         "guest error -2: a=\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        // The request has id 7, so of the cases above only the reply with id 8 fails on its id.
        auto ex = run_exchange(GuestMessage{2, 7, 0, 0, {}}, c.reply);
        ASSERT_FALSE(ex.result) << c.text;
        EXPECT_EQ(ex.result.error().kind, c.kind) << c.text;
        EXPECT_EQ(ex.result.error().to_string(), c.text);
    }
}

// The flags decide how an error body is read: with 1 it is a form, and message and reason are
// taken from it; with 0 the same text is the message as a whole.
TEST(GuestExchange, AGuestFailureKeepsItsReasonBesideItsMessage) {
    const struct {
        std::string body;
        std::uint32_t flags;
        std::string message;
        std::string reason;
    } cases[] = {
        {"message=a%20job%20runs&reason=jobRunning", 1, "a job runs", "jobRunning"},
        {"message=busy", 1, "busy", ""},
        // Raw text is no form: nothing in it names a reason.
        {"message=busy&reason=jobRunning", 0, "message=busy&reason=jobRunning", ""},
    };
    for (const auto& c : cases) {
        auto ex = run_exchange(GuestMessage{2, 7, 0, 0, {}},
                               reply_bytes(reply_header(7, 16, c.flags, c.body.size()), c.body));
        ASSERT_FALSE(ex.result) << c.body;
        EXPECT_EQ(ex.result.error().message, c.message);
        EXPECT_EQ(ex.result.error().reason, c.reason) << c.body;
    }
}

TEST(GuestForm, EncodeAndDecode) {
    // Keys come out sorted. A plus sign is escaped and a space becomes %20, since the decoder
    // leaves a plus as it is.
    EXPECT_EQ(encode_form({{"b", "x y"}, {"a", "1+1"}}), "a=1%2B1&b=x%20y");
    EXPECT_EQ(encode_form({{"k", "\xC3\xBC"}}), "k=%C3%BC");
    // Besides letters and digits, the characters - . _ ~ and / stay unescaped, so paths remain
    // readable.
    EXPECT_EQ(encode_form({{"p", "a-b._~/Z9=&"}}), "p=a-b._~/Z9%3D%26");
    EXPECT_EQ(encode_form({}), "");
    // Empty pieces between separators are skipped, the last of repeated names wins, and only the
    // first equals sign splits a pair. An escape that is cut short or not hexadecimal stays as
    // written, and bytes that are not UTF-8 after decoding become U+FFFD.
    const struct {
        std::string text;
        TextMap form;
    } cases[] = {
        {"a=1&&b=x=y&c", {{"a", "1"}, {"b", "x=y"}, {"c", ""}}},
        {"&k=1&k=2&", {{"k", "2"}}},
        {"a=%2", {{"a", "%2"}}},
        {"a=%zz1", {{"a", "%zz1"}}},
        {"a=x+y", {{"a", "x+y"}}},
        {"a=%e2%82%AC", {{"a", "\xE2\x82\xAC"}}},
        {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},
        {"%3D=%26", {{"=", "&"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_form(c.text), c.form) << c.text;
    // Holds the characters with a meaning in the form itself, a letter outside ASCII and an empty
    // key, so that missing escapes would split or lose a pair.
    const TextMap round = {{"k ey", "v&=%\xC3\xA9"}, {"", "empty key"}};
    EXPECT_EQ(decode_form(encode_form(round)), round);
}

TEST(GuestForm, BodiesAndHeaders) {
    EXPECT_EQ(parse_form_header(bytes_of("size=3\n\nabc")), (TextMap{{"size", "3"}}));
    // The blank line ends the header; without it there is no header at all, which is not the same
    // as the empty one two lines below.
    EXPECT_EQ(parse_form_header(bytes_of("size=3\nabc")), std::nullopt);
    EXPECT_EQ(parse_form_header(bytes_of("\n")), std::nullopt);
    EXPECT_EQ(parse_form_header(bytes_of("\n\n")), TextMap{});
    // Flags of 2 do not mark a form, so text that looks like one gives an empty map.
    EXPECT_EQ(parse_form_body(GuestMessage{1, 1, 0, 2, bytes_of("a=1")}), TextMap{});
    // A form without a message member falls back to the body's text.
    EXPECT_EQ(guest_error_text(GuestMessage{1, 1, 5, 1, bytes_of("code=5")}), "code=5");
}

// The counter is process-wide: the fresh-process start is checked in a process of its own,
// so the test stands alone whatever ran before it.
TEST(GuestRequestIds, AFreshProcessStartsAtOne) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The threadsafe style runs the test binary anew for the child, so ids already taken here are
    // not inherited. The exit code carries the answer back: 0 when the first id was 1.
    EXPECT_EXIT(std::exit(next_guest_request_id() == 1u ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(GuestRequestIds, CountUpAndSkipZero) {
    // Sets the shared counter, so the exact ids below do not depend on the tests that ran earlier.
    set_next_guest_request_id(1);
    EXPECT_EQ(next_guest_request_id(), 1u);
    const GuestMessage second = new_guest_request(static_cast<std::uint16_t>(GuestOp::status), Bytes{});
    EXPECT_EQ(second.request_id, 2u);
    EXPECT_EQ(second.flags, 0u);
    // A form given as a map is encoded into the body and sets flag 1; the raw bytes above left the
    // flags at 0.
    const GuestMessage with_form = new_guest_request(static_cast<std::uint16_t>(GuestOp::statItem), TextMap{{"path", "/a b"}});
    EXPECT_EQ(with_form.request_id, 3u);
    EXPECT_EQ(with_form.flags, 1u);
    EXPECT_EQ(with_form.body, bytes_of("path=/a%20b"));

    // The id after the largest 32-bit number is 1, because 0 is skipped when the counter wraps.
    set_next_guest_request_id(0xFFFFFFFF);
    EXPECT_EQ(next_guest_request_id(), 0xFFFFFFFFu);
    EXPECT_EQ(next_guest_request_id(), 1u);

    std::vector<std::uint32_t> ids[4];
    std::vector<std::thread> threads;
    for (auto& list : ids) {
        // Every thread fills a list of its own, so the id counter is the only thing they share and
        // no lock hides a race in it.
        threads.emplace_back([&list] {
            for (int i = 0; i < 1000; ++i) list.push_back(next_guest_request_id());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint32_t> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    // A set drops duplicates, so 4000 entries from four threads of 1000 ids mean that none was
    // given out twice. The smallest is 2 because 1 was taken just before.
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 2u);
}

// Replies received in turn into one room: each body is exactly its own, none of a longer one
// before it left behind, and the room's memory takes the next (sizes seeded at random beside
// the edges of the first receive and of the growth steps).
TEST(GuestExchange, BodiesReceivedInTurnIntoOneRoomAreEachWhole) {
    // One size is chosen so that header and body together make exactly 4096 bytes. Large and small
    // bodies alternate, so a short one follows a long one in the same memory.
    std::vector<std::size_t> sizes{1 << 20, 0, 5, 4096 - kGuestHeaderSize, 4096, (1 << 20) + 1, 3 << 20, 1000};
    // The fixed seed gives the same sizes on each run with the same C library, so a failure can be
    // repeated.
    std::srand(108);
    for (int i = 0; i < 6; ++i) sizes.push_back(static_cast<std::size_t>(std::rand()) % (3 << 20));
    Bytes room;
    std::uint32_t id = 100;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        // The letters depend on the size as well as the position: a body of 5 starts with f and
        // one of 1000 with m. Bytes left over from another size therefore tend to show in the
        // comparison.
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + size) % 26);
        // The id goes up before the reply header is built from it, so that request and reply
        // agree.
        const GuestMessage request{30, ++id, 0, 0, {}};
        const std::string reply = reply_bytes(reply_header(id, 0, 0, size), body);
        auto [engine, agent] = testing::socket_pair();
        std::thread agent_thread([&] {
            unsigned char header[kGuestHeaderSize];
            if (!read_exact(agent, std::as_writable_bytes(std::span(header)))) return;
            (void)write_all(agent, std::as_bytes(std::span(reply.data(), reply.size())));
            agent.shutdown_write();
        });
        auto got = guest_exchange(engine, request, room);
        engine.close();
        agent_thread.join();
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(got->body, bytes_of(body));
        // Hands the memory back for the next round; the comparison has to come first, as the move
        // takes the body away.
        room = std::move(got->body);
    }
}

}  // namespace
}  // namespace qvproto
