/*
 * Checks how one frame crosses a socket pair: four length bytes, lowest first, then a kind byte
 * and JSON text, both counted by the length. Broken frames are built by hand and sent raw, so the
 * reader meets input the writer would not produce; sound ones go through the writer and come back
 * through the reader. Refusals are judged by kind as well as text, because the kind separates a
 * cut stream, bad content and a frame too large to send.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "qvproto/pipe_frame.hpp"
#include "qvproto/tests/fd_stream.hpp"

namespace qvproto {
namespace {

using testing::FdStream;

// The length is taken as given and not compared with the rest, so a case can announce more than it
// sends. 67108865 is 0x04000001 and goes out as 01 00 00 04.
std::string frame_bytes(std::uint32_t length, std::string_view rest) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
    return bytes + std::string(rest);
}

// Sends raw bytes, ends the stream and reads one frame back.
std::expected<PipeFrame, IoError> read_from(std::string_view bytes) {
    auto [reader, writer] = testing::socket_pair();
    // Writing finishes before reading starts, on one thread, so the bytes must be few enough for
    // the socket to hold them.
    EXPECT_TRUE(write_all(writer, std::as_bytes(std::span(bytes.data(), bytes.size()))));
    // Without the end of stream, a reader promised more bytes would wait for them instead of
    // reporting a short frame.
    writer.shutdown_write();
    return read_pipe_frame(reader);
}

// A length of zero is refused because even the kind byte is missing, and a length of one leaves
// empty JSON text. Offsets in errors count from the text after the kind byte. UTF-8 is checked
// before the JSON: the text ending in F0 9F is also an unterminated string, yet the encoding error
// is the one reported. ED A0 is wrong already at its second byte, so it is invalid rather than
// incomplete.
TEST(PipeFrame, ReadErrors) {
    const struct {
        std::string bytes;
        IoErrorKind kind;
        std::string text;
    } cases[] = {
        {frame_bytes(0, ""), IoErrorKind::InvalidData, "bad frame length 0"},
        {frame_bytes(67'108'865, ""), IoErrorKind::InvalidData, "bad frame length 67108865"},
        {frame_bytes(0xFFFFFFFF, ""), IoErrorKind::InvalidData, "bad frame length 4294967295"},
        {frame_bytes(1, "\x01"), IoErrorKind::InvalidData, "unexpected end at 0"},
        {std::string("\x05\x00", 2), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {frame_bytes(10, "\x01{}"), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        // Announces 64 MiB and sends little: ends cleanly, no crash.
        {frame_bytes(67'108'864, "\x01{}"), IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {frame_bytes(10, "\x01{\"a\":1} x"), IoErrorKind::InvalidData, "trailing characters at 8"},
        {frame_bytes(6, "\x01\"\xC3\x28\"\""), IoErrorKind::InvalidData, "invalid utf-8 sequence of 1 bytes from index 1"},
        {frame_bytes(5, "\x01\"\xE2\x82\""), IoErrorKind::InvalidData, "invalid utf-8 sequence of 2 bytes from index 1"},
        {frame_bytes(4, "\x01\"\xF0\x9F"), IoErrorKind::InvalidData, "incomplete utf-8 byte sequence from index 1"},
        {frame_bytes(4, "\x01\"\xED\xA0"), IoErrorKind::InvalidData, "invalid utf-8 sequence of 1 bytes from index 1"},
    };
    for (const auto& c : cases) {
        auto r = read_from(c.bytes);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_EQ(r.error().to_string(), c.text);
    }
}

// A reader that limits the values tells that refusal apart from a malformed frame by its kind.
TEST(PipeFrame, ARefusalForTooManyValuesIsTold) {
    using Kind = detail::FrameError::Kind;
    // The text starts with the kind byte, which does not count as a value. With the limit of 3
    // used below, an array of two numbers just fits, and a third number is refused before a later
    // x can make the frame malformed.
    const struct {
        std::string_view text;
        std::optional<Kind> refusal;
    } cases[] = {
        {"\x01[1,2]", std::nullopt},
        {"\x01[1,2,3]", Kind::TooManyValues},
        {"\x01[1,2,3,x]", Kind::TooManyValues},
        {"\x01[1,x]", Kind::Malformed},
        {"\x01\"\xC3\x28\"", Kind::Malformed},
    };
    for (const auto& c : cases) {
        // The buffer has exactly the size of the text, with no terminator, so the size alone marks
        // the end.
        detail::FrameBytes bytes{std::make_unique<char[]>(c.text.size()), c.text.size()};
        std::copy(c.text.begin(), c.text.end(), bytes.bytes.get());
        auto frame = detail::frame_from_bytes(bytes, 3);
        EXPECT_EQ(frame.has_value(), !c.refusal) << c.text;
        if (!frame && c.refusal) {
            EXPECT_EQ(frame.error().kind, *c.refusal) << frame.error().error.to_string();
        }
    }
}

TEST(PipeFrame, RoundTripKeepsKindUnchecked) {
    auto [a, b] = testing::socket_pair();
    const JsonValue value = *parse_json(R"({"operation":"ping","n":[1,2.5,"\u00e9"]})");
    // The kind is an arbitrary 7, which neither side refuses; judging it is left to the caller.
    ASSERT_TRUE(write_pipe_frame(a, 7, value));
    auto frame = read_pipe_frame(b);
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->kind, 7);
    EXPECT_EQ(frame->value, value);
}

TEST(PipeFrame, SizeLimitOnBothSides) {
    auto [a, b] = testing::socket_pair();
    // A string of n bytes is written as n + 2 text bytes with its quotes.
    const JsonValue largest = json_string(std::string(kMaxPipeFrame - 1 - 2, 'x'));
    const JsonValue too_large = json_string(std::string(kMaxPipeFrame - 2, 'x'));
    std::expected<PipeFrame, IoError> got;
    // A frame this large does not fit in the socket's buffers, so the write needs somebody reading
    // at the same time. The result may be looked at only after the join.
    std::thread reader([&got, &b] { got = read_pipe_frame(b); });
    ASSERT_TRUE(write_pipe_frame(a, kFrameReply, largest));
    reader.join();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->value.as_string()->size(), kMaxPipeFrame - 3);

    // Nobody reads now, so the size has to be refused before the bytes go out, or the call would
    // wait on a full socket.
    auto refused = write_pipe_frame(a, kFrameReply, too_large);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().to_string(), "a frame of 67108865 bytes (at most 67108864)");
}

}  // namespace
}  // namespace qvproto
