#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "qvproto/app_messages.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvproto/reply_frame.hpp"
#include "qvproto/reply_reading.hpp"

namespace qvproto {
namespace {

// Hands out the bytes it holds in pieces, like a socket.
class MemoryReader final : public ByteStream {
public:
    explicit MemoryReader(std::string bytes) : bytes_(std::move(bytes)) {}
    std::expected<std::size_t, IoError> read_some(std::span<std::byte> buffer) override {
        const std::size_t n = std::min({buffer.size(), bytes_.size() - at_, std::size_t{65536}});
        std::memcpy(buffer.data(), bytes_.data() + at_, n);
        at_ += n;
        return n;
    }
    std::expected<std::size_t, IoError> write_some(std::span<const std::byte> buffer) override {
        bytes_.append(reinterpret_cast<const char*>(buffer.data()), buffer.size());
        return buffer.size();
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

std::string frame_of(std::uint8_t kind, std::string_view text) {
    const auto length = static_cast<std::uint32_t>(text.size() + 1);
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
    bytes.push_back(static_cast<char>(kind));
    return bytes + std::string(text);
}

// What the application ends up with, the ordinary way or the direct one: the frame's failure,
// the envelope's failure, or the kind and the reply written out again.
std::string outcome(const std::string& bytes, bool direct) {
    MemoryReader stream(bytes);
    if (!direct) {
        auto frame = read_pipe_frame(stream);
        if (!frame) return "frame: " + frame.error().to_string();
        auto reply = read_response_envelope(frame->value);
        if (!reply) return "envelope: " + reply.error();
        return std::to_string(frame->kind) + " " + write_json(encode_reply(*reply));
    }
    auto received = read_reply_frame(stream);
    if (!received) return "frame: " + received.error().to_string();
    auto reply = read_reply_envelope(*received);
    if (!reply) return "envelope: " + reply.error();
    return std::to_string(received->frame.kind) + " " + write_json(encode_reply(*reply));
}

Bytes seeded_bytes(std::size_t size) {
    Bytes bytes(size);
    std::uint32_t x = 7;
    for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    return bytes;
}

std::string response_text(std::string_view body_json, std::string_view after = "") {
    return std::string(R"({"ok":true,"code":0,"guestResponse":{"requestID":5,"command":10,"statusCode":0,"flags":2,"body":)") +
           std::string(body_json) + "}" + std::string(after) + "}";
}

TEST(ReplyReading, SameRepliesAndFailuresAsTheOrdinaryRead) {
    std::vector<std::string> frames;
    for (std::size_t size : {0, 1, 2, 3, 1000, 1 << 20}) {
        EngineReply reply;
        reply.guest_response = GuestResponse{41, 10, 0, 2, seeded_bytes(size)};
        reply.fields = {{"body", "not this one"}};
        MemoryReader written("");
        ASSERT_TRUE(write_reply_frame(written, reply));
        frames.push_back(written.bytes());
    }
    const std::string texts[] = {
        response_text(R"("QUJD")"),
        response_text(R"("QU\/D")"),                  // an escape: read as a JSON string
        response_text(R"("QUJD\r\nREVG")"),            // escaped line breaks the decoder skips
        response_text("\"QUJD\r\nREVG  \""),           // raw ones
        response_text(R"("QUJD=")"),
        response_text(R"("QU-_")"),                   // URL-safe letters
        response_text(R"("QU*D")"),                   // not base64
        response_text("\"QU\xc3\xa9JD\""),            // UTF-8, not base64
        response_text("\"QU\xff" "JD\""),             // not UTF-8 inside the body
        response_text(R"("QUJD")", ",\"error\":\"\xff\""),  // nor after it
        response_text(R"("QUJD")", ",\"error\":"),     // broken after the body
        response_text(R"("QUJD)"),                    // unterminated
        response_text("12"),
        response_text("null"),
        response_text(R"("QUJD","body":"REVG")"),     // the first body counts
        R"({"ok":true,"code":0,"guestResponse":7,"guestResponse":{"requestID":1,"command":1,"statusCode":0,"flags":0,"body":"QUJD"}})",
        R"({"ok":true,"code":0,"guestResponse":{"requestID":1,"command":1,"statusCode":0,"flags":0,"body":"QUJD"},"guestResponse":{"body":"REVG"}})",
        R"({"ok":true,"code":0,"fields":{"guestResponse":{"body":"QUJD"}}})",
        R"({"ok":true,"code":0,"guestResponse":{"requestID":1,"body":"QUJD"}})",  // a member missing
        R"({"ok":false,"code":3305,"error":"The rescue is not running"})",
    };
    for (const auto& text : texts) frames.push_back(frame_of(kFrameReply, text));
    // The same after a run of letters long enough for the vector steps that decode it on the way.
    const std::string run(200, 'Q');
    for (const char* after : {"\\/D\"", "\r\nREVG\"", "*D\"", "QQ==\"", "QUJD\"", "QUJD"})
        frames.push_back(frame_of(kFrameReply, response_text("\"" + run + std::string(after))));
    frames.push_back(frame_of(kFrameEvent, response_text(R"("QUJD")")));
    frames.push_back(frame_of(kFrameReply, ""));
    frames.push_back(std::string("\x09\x00\x00\x00\x02{}", 7));  // ends early

    for (const auto& bytes : frames) {
        const std::string ordinary = outcome(bytes, false);
        EXPECT_EQ(outcome(bytes, true), ordinary) << bytes.substr(0, 300);
    }
    // The cases above do reach both sides of every check.
    EXPECT_EQ(outcome(frame_of(kFrameReply, texts[6]), true), "envelope: bad base64");
    EXPECT_EQ(outcome(frame_of(kFrameReply, texts[8]), true).rfind("frame: invalid utf-8", 0), 0u);
}

TEST(ReplyReading, TheBodyIsHandedOverDecoded) {
    MemoryReader stream(frame_of(kFrameReply, response_text(R"("QUJD")")));
    auto received = read_reply_frame(stream);
    ASSERT_TRUE(received);
    ASSERT_TRUE(received->guest_body);
    EXPECT_EQ(*received->guest_body, (Bytes{'A', 'B', 'C'}));
    auto reply = read_reply_envelope(*received);
    ASSERT_TRUE(reply && reply->guest_response);
    EXPECT_EQ(reply->guest_response->body, (Bytes{'A', 'B', 'C'}));
}

// The pages of a large listing, one after another: each body is decoded into the memory the
// last one was read into, and comes whole, none of a longer one before it left behind.
TEST(ReplyReading, BodiesReadInTurnIntoOneRoomAreEachWhole) {
    Bytes room;
    const std::uint8_t* memory = nullptr;
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{1000}, std::size_t{0}, std::size_t{3}, (std::size_t{1} << 20) - 2}) {
        SCOPED_TRACE(size);
        EngineReply reply;
        reply.guest_response = GuestResponse{41, 10, 0, 2, seeded_bytes(size)};
        MemoryReader written("");
        ASSERT_TRUE(write_reply_frame(written, reply));
        MemoryReader stream(written.bytes());
        auto received = read_reply_frame(stream, room);
        ASSERT_TRUE(received);
        ASSERT_TRUE(received->guest_body);
        EXPECT_EQ(*received->guest_body, seeded_bytes(size));
        if (memory == nullptr) memory = received->guest_body->data();
        EXPECT_EQ(received->guest_body->data(), memory) << "fresh memory for a body the room holds";
        room = std::move(*received->guest_body);
    }
}

// The same frames read one after another through the rooms one connection keeps: each as the
// ordinary read reads it, none of a longer frame or body before it left behind.
TEST(ReplyReading, FramesReadInTurnThroughKeptRoomsReadAsAlone) {
    std::vector<std::string> frames;
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{3}, std::size_t{0}, (std::size_t{3} << 20) + 5, std::size_t{1000}}) {
        EngineReply reply;
        reply.guest_response = GuestResponse{41, 10, 0, 2, seeded_bytes(size)};
        MemoryReader written("");
        ASSERT_TRUE(write_reply_frame(written, reply));
        frames.push_back(written.bytes());
    }
    frames.push_back(frame_of(kFrameReply, response_text(R"("QUJD")")));
    frames.push_back(frame_of(kFrameReply, response_text(R"("QU*D")")));
    frames.push_back(frame_of(kFrameReply, R"({"ok":false,"code":3305,"error":"The rescue is not running"})"));
    frames.push_back(frame_of(kFrameReply, response_text("\"QU\xff" "JD\"")));
    ReplyReadRooms rooms;
    for (int round = 0; round < 2; ++round) {
        for (const auto& bytes : frames) {
            MemoryReader stream(bytes);
            std::string kept;
            if (auto received = read_reply_frame(stream, rooms); !received) {
                kept = "frame: " + received.error().to_string();
            } else if (auto reply = read_reply_envelope(*received); !reply) {
                kept = "envelope: " + reply.error();
            } else {
                kept = std::to_string(received->frame.kind) + " " + write_json(encode_reply(*reply));
                if (reply->guest_response) rooms.body = std::move(reply->guest_response->body);
            }
            EXPECT_EQ(kept, outcome(bytes, false)) << bytes.substr(0, 200);
        }
    }
}

}  // namespace
}  // namespace qvproto
