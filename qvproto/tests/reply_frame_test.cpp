#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qvproto
