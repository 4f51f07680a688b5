#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qvproto/pipe_frame.hpp"
#include "qvproto/reply_frame.hpp"

namespace qvproto {
namespace {

// Keeps what is written, in small pieces like a socket takes it.
class MemoryStream final : public ByteStream {
public:
    std::expected<std::size_t, IoError> read_some(std::span<std::byte>) override { return 0; }
    std::expected<std::size_t, IoError> write_some(std::span<const std::byte> buffer) override {
        const std::size_t n = std::min<std::size_t>(buffer.size(), 65536);
        bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
        return n;
    }
    std::string bytes;
};

std::string plain_frame(const EngineReply& reply) {
    MemoryStream stream;
    EXPECT_TRUE(write_pipe_frame(stream, kFrameReply, encode_reply(reply)));
    return stream.bytes;
}

std::string reply_frame(const EngineReply& reply) {
    MemoryStream stream;
    EXPECT_TRUE(write_reply_frame(stream, reply));
    return stream.bytes;
}

Bytes some_bytes(std::size_t size) {
    Bytes bytes(size);
    std::uint32_t x = 99;
    for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    return bytes;
}

// Byte for byte the frame of encode_reply, whatever surrounds the body.
TEST(ReplyFrame, SameBytesAsTheEncodedReply) {
    EXPECT_EQ(reply_frame(EngineReply{}), plain_frame(EngineReply{}));
    EXPECT_EQ(reply_frame(error_reply(StatusCode::NotFound, "No drive d1")),
              plain_frame(error_reply(StatusCode::NotFound, "No drive d1")));
    for (std::size_t size : {0, 1, 2, 3, 4, 100, 1 << 20}) {
        EngineReply reply;
        reply.guest_response = GuestResponse{41, 10, 0, 2, some_bytes(size)};
        EXPECT_EQ(reply_frame(reply), plain_frame(reply)) << size;
    }
    // Other members that hold an empty "body", and members after the guest response.
    EngineReply full;
    full.fields = {{"body", ""}, {"note", "tab\there \"quoted\""}};
    full.drive = DriveRecord{};
    full.guest_response = GuestResponse{9, 7, -5, 1, some_bytes(1000)};
    RescueRecord rescue;
    rescue.id = "r1";
    rescue.host_share_path = "C:\\ProgramData\\body";
    full.rescue = rescue;
    full.rescues = std::vector<RescueRecord>{rescue, rescue};
    EXPECT_EQ(reply_frame(full), plain_frame(full));
    // Without a body the text is written straight from the reply, members and escapes alike.
    full.guest_response->body.clear();
    full.ok = false;
    full.error = "line\nbreak \u00e9\x01";
    full.code = -2147483648;
    full.drives = {DriveRecord{}, DriveRecord{}};
    full.disks = {DiskRecord{}};
    EXPECT_EQ(reply_frame(full), plain_frame(full));
    full.guest_response.reset();
    full.rescues = std::vector<RescueRecord>{};
    EXPECT_EQ(reply_frame(full), plain_frame(full));
}

TEST(ReplyFrame, RefusesAFrameOverTheLimitAsTheEncodedReplyDoes) {
    EngineReply reply;
    // 48 MiB of body are 64 MiB of letters, more than a frame may hold with the reply around them.
    reply.guest_response = GuestResponse{1, 10, 0, 2, Bytes(48 << 20, 0x41)};
    MemoryStream plain;
    auto expected = write_pipe_frame(plain, kFrameReply, encode_reply(reply));
    ASSERT_FALSE(expected);
    MemoryStream direct;
    auto refused = write_reply_frame(direct, reply);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().to_string(), expected.error().to_string());
    EXPECT_TRUE(direct.bytes.empty());
}

// One connection's replies in turn through the rooms it keeps: the bytes of each are those of its
// own frame, and each body's memory is handed back for the next reply (sizes seeded at random
// beside the edges of a piece of letters).
TEST(ReplyFrame, RepliesInTurnThroughKeptRoomsAreEachTheirOwnFrame) {
    ReplyRooms rooms;
    std::vector<std::size_t> sizes{1 << 20, 0, 3, 3 * 65536, 3 * 65536 + 1, 1000, (1 << 20) - 2};
    std::srand(108);
    for (int i = 0; i < 8; ++i) sizes.push_back(static_cast<std::size_t>(std::rand()) % (1 << 20));
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        EngineReply reply;
        reply.guest_response = GuestResponse{41, 10, 0, 2, some_bytes(size)};
        const std::string expected = plain_frame(reply);
        const std::uint8_t* memory = reply.guest_response->body.data();
        MemoryStream stream;
        ASSERT_TRUE(write_reply_frame(stream, std::move(reply), rooms));
        EXPECT_EQ(stream.bytes, expected);
        // A reply without a body leaves the room as it was.
        if (size > 0) {
            EXPECT_EQ(rooms.guest_body.size(), size);
            EXPECT_EQ(rooms.guest_body.data(), memory) << "the body's memory was not handed back";
        }
    }
}

}  // namespace
}  // namespace qvproto
