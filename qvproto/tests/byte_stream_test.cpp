/*
 * Checks the byte-level pieces beneath the protocol: exact reads over a stream that delivers in
 * parts, the text of system errors, the layout of the guest frame header, and the helpers that
 * load and store integers in either byte order. The stream test runs a writer thread against a
 * connected socket pair. The others work on fixed arrays, comparing known bytes with known numbers
 * and then converting back.
 */
#include "qvproto/byte_stream.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qvproto/byte_order.hpp"
#include "qvproto/guest_frame.hpp"
#include "qvproto/tests/fd_stream.hpp"

namespace qvproto {
namespace {

TEST(ByteStream, ReadExactCollectsPiecesAndReportsEarlyEnd) {
    auto [a, b] = testing::socket_pair();
    std::thread writer([&b] {
        const std::byte one[] = {std::byte{1}, std::byte{2}};
        const std::byte two[] = {std::byte{3}};
        ASSERT_TRUE(write_all(b, one));
        // The pause makes it likely that the first read returns two bytes only, so read_exact has
        // to loop for the third.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(write_all(b, two));
        // Without this the second read_exact would wait for a byte that never comes; now it meets
        // the end of the stream.
        b.shutdown_write();
    });
    std::byte got[3];
    ASSERT_TRUE(read_exact(a, got));
    EXPECT_EQ(got[2], std::byte{3});
    std::byte more[1];
    auto r = read_exact(a, more);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
    writer.join();
}

TEST(ByteStream, OsErrorShowsItsNumber) {
    EXPECT_EQ(os_error(109, "The pipe has been ended.").to_string(),
              "The pipe has been ended. (os error 109)");
}

TEST(GuestFrameLayout, HeaderRoundTripsLittleEndian) {
    GuestFrameHeader h;
    h.command = 29;
    h.request_id = 0x01020304;
    h.status_code = 2;
    h.flags = 1;
    // More than 32 bits, so a length cut to 32 bits would come back as 5.
    h.body_length = 0x1'0000'0005ULL;
    unsigned char bytes[kGuestHeaderSize];
    encode_guest_header(h, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "SFSV");
    EXPECT_EQ(bytes[8], 0x04);
    EXPECT_EQ(bytes[24], 0x01);
    // The array starts uninitialised, so these zeros must have been written by
    // encode_guest_header.
    for (int i = 28; i < 36; ++i) EXPECT_EQ(bytes[i], 0);
    auto back = decode_guest_header(bytes);
    EXPECT_TRUE(guest_header_valid(back));
    EXPECT_EQ(back.request_id, h.request_id);
    EXPECT_EQ(back.body_length, h.body_length);
    EXPECT_EQ(guest_op_name(0), "unknown");
    EXPECT_EQ(guest_op_name(kGuestOpCount + 1), "unknown");
    // Codes run from 1 without gaps, and the round trip also proves that no two share a name.
    for (std::uint16_t c = 1; c <= kGuestOpCount; ++c) EXPECT_EQ(guest_op_code(guest_op_name(c)), c);
}

// High bits set in every byte, so a reader that widens a byte with its sign or shifts in the
// wrong width shows here.
TEST(ByteOrder, EveryWidthReadsBothWaysAndWritesBack) {
    const unsigned char bytes[8] = {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8};
    EXPECT_EQ(le16(bytes), 0x9281u);
    EXPECT_EQ(le32(bytes), 0xB4A39281u);
    EXPECT_EQ(le64(bytes), 0xF8E7D6C5B4A39281ull);
    EXPECT_EQ(be16(bytes), 0x8192u);
    EXPECT_EQ(be32(bytes), 0x8192A3B4u);
    EXPECT_EQ(be64(bytes), 0x8192A3B4C5D6E7F8ull);
    unsigned char out[8] = {};
    store_le<std::uint64_t>(out, le64(bytes));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], bytes[i]) << i;
    unsigned char big[8] = {};
    store_be<std::uint64_t>(big, be64(bytes));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(big[i], bytes[i]) << i;
    // Fields of any width from 1 to 8 bytes, as wire formats lay them out.
    for (int width = 1; width <= 8; ++width) {
        const std::uint64_t value = get_be(bytes, width);
        // A field of 3 bytes takes the top 24 bits, 0x8192A3, which is the 64-bit value shifted
        // right by 40. Width starts at 1 because 0 would shift by 64, which C++ leaves undefined.
        EXPECT_EQ(value, be64(bytes) >> (8 * (8 - width))) << width;
        unsigned char field[8] = {};
        put_be(field, value, width);
        for (int i = 0; i < width; ++i) EXPECT_EQ(field[i], bytes[i]) << width << " " << i;
    }
}

}  // namespace
}  // namespace qvproto
