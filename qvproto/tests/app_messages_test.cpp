// The envelopes as an application writes requests and reads replies.
#include <gtest/gtest.h>

#include <limits>

#include "qvproto/app_messages.hpp"

namespace qvproto {
namespace {

// value() throws on malformed JSON, so a typing mistake in a test's text fails that test at once
// instead of passing for a failure of the envelope reader.
JsonValue json(std::string_view text) {
    return parse_json(text).value();
}

// The text is compared whole, so the order of members and the leaving out of unset ones are both
// part of the contract. With no drive and no guest request set, neither name is written, but an
// empty arguments object still is.
TEST(AppMessages, RequestEnvelopeKeepsItsMemberOrder) {
    EngineRequest request;
    request.operation = "guest";
    request.client = {"com.example", "Example", "1.0", "recovery"};
    EXPECT_EQ(
        write_json(write_request_envelope(request)),
        R"({"operation":"guest","client":{"bundleID":"com.example","displayName":"Example","version":"1.0",)"
        R"("edition":"recovery"},"arguments":{}})");
    request.drive = "r1";
    // Given as z, a but expected as a, z: the map orders its keys, so the text does not depend on
    // the order of insertion.
    request.arguments = {{"z", "1"}, {"a", "2"}};
    // The four values are request id, command, flags and body; the body's three bytes "a=1" become
    // the base64 text "YT0x".
    request.guest_request = GuestRequestArgs{7, 22, 1, {'a', '=', '1'}};
    EXPECT_EQ(
        write_json(write_request_envelope(request)),
        R"({"operation":"guest","client":{"bundleID":"com.example","displayName":"Example","version":"1.0",)"
        R"("edition":"recovery"},"drive":"r1","arguments":{"a":"2","z":"1"},)"
        R"("guestRequest":{"requestID":7,"command":22,"flags":1,"body":"YT0x"}})");
}

// Members left out of a reply are no failure: optional ones stay unset, lists stay empty and the
// code is 0.
TEST(AppMessages, AReplyOfOnlyOkReadsAsEmpty) {
    auto reply = read_response_envelope(json(R"({"ok":true})"));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_FALSE(reply->guest_response || reply->drive || reply->rescue || reply->rescues ||
                 reply->error);
    EXPECT_TRUE(reply->drives.empty() && reply->disks.empty() && reply->fields.empty());
    EXPECT_EQ(reply->code, 0);
}

// Numbers out of range move to the nearest limit of their field, fractions are cut off, and values
// of the wrong type fall back to a default instead of failing the reply.
TEST(AppMessages, NumbersClampAndDefaults) {
    auto reply = read_response_envelope(json(
        R"({"ok":true,"code":-1e30,"guestResponse":{"requestID":-3,"command":70000,"statusCode":-5e12,"flags":4.9,)"
        R"("body":7},"drive":{"id":"d1","owner":{"bundleID":"b"},"writeErrors":-5},)"
        R"("drives":[{"id":"d2","owner":{"bundleID":"b"},"readOnly":false,"writeErrors":1e30}],)"
        R"("disks":[{"diskPath":"\\\\.\\PhysicalDrive0","sizeBytes":12.9,"volumes":[{"freeBytes":3}],)"
        R"("partitions":"none","removable":1}],)"
        R"("rescue":{"id":"r1","owner":{"bundleID":"b"},"sources":["a",3,"b"]},"rescues":{}})"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->code, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(reply->guest_response->request_id, 0u);
    // 70000 does not fit in 16 bits and stops at 65535; wrapping would have given 4464, which
    // could pass for a real command.
    EXPECT_EQ(reply->guest_response->command, 65535);
    EXPECT_EQ(reply->guest_response->status_code, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(reply->guest_response->flags, 4u);
    EXPECT_TRUE(reply->guest_response->body.empty());
    // The first drive leaves readOnly out and is taken as read-only; the second says false and is
    // writable.
    EXPECT_TRUE(reply->drive->read_only);
    EXPECT_EQ(reply->drive->write_errors, 0u);
    EXPECT_FALSE(reply->drives[0].read_only);
    EXPECT_EQ(reply->drives[0].write_errors, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(reply->disks[0].size_bytes, 12u);
    EXPECT_EQ(reply->disks[0].volumes.size(), 1u);
    EXPECT_EQ(reply->disks[0].volumes[0].free_bytes, 3u);
    EXPECT_TRUE(reply->disks[0].partitions.empty());
    EXPECT_FALSE(reply->disks[0].removable);
    EXPECT_EQ(reply->rescue->sources, (std::vector<std::string>{"a", "b"}));
    // An object where an array belongs leaves the optional list unset, which differs from a list
    // that is set but empty.
    EXPECT_FALSE(reply->rescues);
}

// Pins both the wording and the order of the checks, since a reply with several faults reports
// just the first one met. A null guestResponse counts as absent, so that case goes on to the
// drive, while the number 5 is treated as a response without its requestID. An id of the wrong
// type, such as 7, counts as missing too.
TEST(AppMessages, TheFirstUnreadableMemberNamesTheFailure) {
    struct Case {
        const char* reply;
        const char* error;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"guestResponse":{"requestID":1,"command":1,"statusCode":0}})", "missing flags"},
             {R"({"guestResponse":{"command":1}})", "missing requestID"},
             {R"({"guestResponse":5})", "missing requestID"},
             {R"({"guestResponse":null,"drive":"d1"})", "missing id"},
             {R"({"drive":{"id":"d1"}})", "missing owner"},
             {R"({"drive":{"id":"d1","owner":{"name":"x"}}})", "missing bundleID"},
             {R"({"drives":[{"id":"d1","owner":{"bundleID":"b"}},{"owner":{}}]})", "missing id"},
             {R"({"disks":[{"name":"x"}]})", "missing diskPath"},
             {R"({"rescue":{"id":"r1","owner":{"bundleID":"b"}},"rescues":[{"id":7}]})",
              "missing id"},
         }) {
        auto reply = read_response_envelope(json(c.reply));
        ASSERT_FALSE(reply) << c.reply;
        EXPECT_EQ(reply.error(), c.error) << c.reply;
    }
    // All the required numbers are present here, so only the body, which is not base64, can make
    // the read fail. Its wording is left open.
    auto bad_body = read_response_envelope(json(
        R"({"guestResponse":{"requestID":1,"command":1,"statusCode":0,"flags":0,"body":"@@@"}})"));
    EXPECT_FALSE(bad_body);
}

}  // namespace
}  // namespace qvproto
