/*
 * Checks the engine's side of the envelopes: requests decoded from JSON text, and replies and
 * events encoded to it. Request tests pass through the decode helper, which parses the text and
 * hands the value to decode_request. Reply and event tests build the structs directly and compare
 * either the whole text or the list of member names, so a changed order fails as surely as a
 * changed value.
 */
#include <gtest/gtest.h>

#include "qvproto/engine_messages.hpp"

namespace qvproto {
namespace {

// The text must be valid JSON: the errors compared by the tests are those of decode_request, not
// of the parser.
std::expected<EngineRequest, std::string> decode(std::string_view text) {
    auto value = parse_json(text);
    EXPECT_TRUE(value) << text;
    return decode_request(*value);
}

// Fixes the order of checks: guest request first, then operation, then client. So {"client":"app"}
// reports the missing operation although its client is unusable too. A client that is not an
// object is reported as lacking its bundleID.
TEST(DecodeRequest, Errors) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"operation":"listDrives"})", "missing client"},
        {R"({"operation":"listDrives","client":"app"})", "missing bundleID"},
        {R"({"client":{"bundleID":"a"}})", "missing operation"},
        {R"({"client":"app"})", "missing operation"},
        {R"({"operation":"x","client":{"bundleID":"a"},"guestRequest":5})", "missing requestID"},
        {R"({"operation":"x","client":{"bundleID":"a"},"guestRequest":{"requestID":1,"command":2}})", "missing flags"},
        {R"({"operation":"x","client":{"bundleID":"a"},"guestRequest":{"requestID":1,"command":2,"flags":0,"body":"Q\tQ"}})",
         "bad base64"},
        // The guest request is checked first.
        {R"({"guestRequest":{}})", "missing requestID"},
    };
    for (const auto& c : cases) {
        auto r = decode(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(DecodeRequest, FieldsAndClamping) {
    auto r = decode(R"({"operation":"guest","client":{"bundleID":"a","edition":"rescue"},"drive":"d1",)"
                    R"("arguments":{"force":"1","count":2},)"
                    R"("guestRequest":{"requestID":-5,"command":70000.9,"flags":4294967296,"body":"QQ"}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->operation, "guest");
    EXPECT_EQ(r->client.edition, "rescue");
    EXPECT_EQ(r->drive, "d1");
    // The count argument is a number, not a string, and is dropped without failing the request.
    EXPECT_EQ(r->arguments, (TextMap{{"force", "1"}}));
    ASSERT_TRUE(r->guest_request);
    EXPECT_EQ(r->guest_request->request_id, 0u);
    EXPECT_EQ(r->guest_request->command, 65535);
    EXPECT_EQ(r->guest_request->flags, 4294967295u);
    // "QQ" lacks its padding and still decodes, to the single byte 0x41.
    EXPECT_EQ(r->guest_request->body, Bytes{0x41});

    auto fraction = decode(R"({"operation":"g","client":{"bundleID":"a"},"guestRequest":{"requestID":7.9,"command":3,"flags":1}})");
    ASSERT_TRUE(fraction);
    EXPECT_EQ(fraction->guest_request->request_id, 7u);
    EXPECT_TRUE(fraction->guest_request->body.empty());

    // Optional members of the wrong type are treated as absent, and so is a null guestRequest;
    // compare the number 5 in the error cases, which is refused.
    auto plain = decode(R"({"operation":"ping","client":{"bundleID":"a"},"drive":5,"arguments":"x","guestRequest":null})");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->drive);
    EXPECT_TRUE(plain->arguments.empty());
    EXPECT_FALSE(plain->guest_request);
}

TEST(EncodeReply, Shapes) {
    // An empty reply still carries fields, drives and disks, so a reader finds these members even
    // when there is nothing in them.
    EXPECT_EQ(write_json(encode_reply(EngineReply{})), R"({"ok":true,"code":0,"fields":{},"drives":[],"disks":[]})");
    EXPECT_EQ(write_json(encode_reply(error_reply(StatusCode::NotFound, "No drive d1"))),
              R"({"ok":false,"error":"No drive d1","code":3302,"fields":{},"drives":[],"disks":[]})");
    // A plain number is accepted as the code as well as a StatusCode, here 16 with a reason in the
    // fields.
    EXPECT_EQ(write_json(encode_reply(error_reply(16, "busy", TextMap{{"reason", "mounted"}}))),
              R"({"ok":false,"error":"busy","code":16,"fields":{"reason":"mounted"},"drives":[],"disks":[]})");

    EngineReply full;
    full.fields = {{"b", "2"}, {"a", "1"}};
    full.drive = DriveRecord{};
    full.guest_response = GuestResponse{9, 7, 2, 1, Bytes{'o', 'k'}};
    full.rescue = RescueRecord{};
    // Set but empty, so the rescues member must still be written; left unset, it would be missing
    // from the names below.
    full.rescues = std::vector<RescueRecord>{};
    const JsonValue json = encode_reply(full);
    std::vector<std::string> names;
    // The order is checked on the parsed members. No error is set, so that name does not appear
    // between ok and code.
    for (const auto& m : *json.as_object()) names.push_back(m.first);
    EXPECT_EQ(names, (std::vector<std::string>{"ok", "code", "fields", "drive", "drives", "disks", "guestResponse",
                                               "rescue", "rescues"}));
    EXPECT_EQ(write_json(*object_get(json, "fields")), R"({"a":"1","b":"2"})");
    EXPECT_EQ(write_json(*object_get(json, "guestResponse")),
              R"({"requestID":9,"command":7,"statusCode":2,"flags":1,"body":"b2s="})");
    // The number travels in replies, so renumbering the enum would change what applications
    // receive.
    EXPECT_EQ(status_number(StatusCode::HeldByRescue), 3308);
}

// Unlike a reply, an event writes nothing for what is unset: a heartbeat is its kind alone, and
// the rescue event has no drive member.
TEST(EncodeEvent, OnlySetMembers) {
    RescueRecord rescue;
    rescue.id = "r1";
    EngineEvent event = rescue_event("rescueRemoved", rescue);
    event.reason = "engineStopped";
    event.by = ClientInfo{"app", "", "", ""};
    const JsonValue json = encode_event(event);
    std::vector<std::string> names;
    for (const auto& m : *json.as_object()) names.push_back(m.first);
    EXPECT_EQ(names, (std::vector<std::string>{"kind", "rescue", "reason", "by"}));
    EXPECT_EQ(write_json(encode_event(EngineEvent{"heartbeat", {}, {}, {}, {}})), R"({"kind":"heartbeat"})");
    // The pointer from object_get leads into the temporary event value, which lives until the end
    // of this expression; keeping the pointer for a later line would leave it dangling.
    EXPECT_EQ(object_get(encode_event(drive_event("driveChanged", DriveRecord{})), "drive")->is_object(), true);
}

}  // namespace
}  // namespace qvproto
