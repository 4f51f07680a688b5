// Journal records: the JSON form and back, hostile journals, ordering, totals, source ids.
#include <gtest/gtest.h>

#include "apps/common/guest/export_record.hpp"
#include "qvproto/json_value.hpp"

namespace apps {
namespace {

using qvproto::JsonValue;

// Malformed text fails the test but yields a default value, so the caller goes on without
// dereferencing an empty optional.
JsonValue parse(std::string_view text) {
    auto value = qvproto::parse_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(JsonValue());
}

// Pins the exact member names and their order, then sends records through text and back to show
// that nothing is lost on the way.
TEST(ExportRecords, JsonForm) {
    // With its optional fields unset, this record shows which members are left out: no mtime,
    // sha256 or message appears, while an empty range list is still written as []. The source path
    // is the key and is not repeated in the object.
    ExportRecord plain{"/g/a", "a",          "a",          5,           ExportStatus::Pending, 0,
                       {},     std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto [key, object] = record_json(plain);
    EXPECT_EQ(key, "/g/a");
    EXPECT_EQ(
        qvproto::write_json(object),
        R"({"relativePath":"a","localPath":"a","size":5,"status":"pending","bytesCopied":0,"badRanges":[]})");

    // The size is 2^53 + 1, which a double cannot hold exactly. The checks on this record's text
    // look at the status, ranges and mtime, not at the size.
    ExportRecord full{"/g/d/x.jpg",
                      "d/x.jpg",
                      "d/x (1).jpg",
                      9007199254740993ull,
                      ExportStatus::CopiedWithBadRegions,
                      4096,
                      {{0, 4096}, {8192, 512}},
                      -5,
                      std::string(64, 'a'),
                      "short read",
                      std::string(64, 'b')};
    std::string text = qvproto::write_json(record_json(full).second);
    EXPECT_NE(text.find(R"("status":"copiedWithBadRegions")"), std::string::npos);
    EXPECT_NE(text.find(R"("badRanges":[[0,4096],[8192,512]],"mtime":-5,"sha256":")"),
              std::string::npos);

    // Round trip through the journal's text.
    for (ExportStatus status :
         {ExportStatus::Pending, ExportStatus::Copied, ExportStatus::CopiedWithBadRegions,
          ExportStatus::Incomplete, ExportStatus::VerifyMismatch, ExportStatus::Failed,
          ExportStatus::SkippedUnsupported}) {
        ExportRecord r = full;
        // The round trip uses 2^53, which a double does hold exactly, so the comparison of whole
        // records is not upset by rounding.
        r.size = 1ull << 53;
        r.status = status;
        auto [source, json] = record_json(r);
        std::optional<ExportRecord> back =
            record_from_json(source, parse(qvproto::write_json(json)));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, r);
    }
    // The reason travels beside the message; a journal without it, or with a reason this
    // version does not know, reads as none.
    ExportRecord waiting = plain;
    waiting.status = ExportStatus::Failed;
    waiting.message = "device unresponsive";
    waiting.reason = FailureReason::SourceUnresponsive;
    std::string waiting_text = qvproto::write_json(record_json(waiting).second);
    EXPECT_NE(waiting_text.find(R"("message":"device unresponsive","reason":"sourceUnresponsive")"),
              std::string::npos)
        << waiting_text;
    // Comparing the whole record shows that the reason comes back together with the status and the
    // message.
    EXPECT_EQ(record_from_json("/g/a", parse(waiting_text)), waiting);
    for (std::string_view old : {R"({"relativePath":"a","status":"failed","message":"device unresponsive"})",
                                 R"({"relativePath":"a","status":"failed","reason":"diskOnFire"})"}) {
        std::optional<ExportRecord> back = record_from_json("/g/a", parse(old));
        ASSERT_TRUE(back) << old;
        EXPECT_EQ(back->reason, FailureReason::None) << old;
    }

    // Current records come first and kept ones after them, so the kept record is found at index 1
    // under its source path.
    std::vector<ExportRecord> current = {plain};
    std::vector<ExportRecord> kept = {full};
    auto members = journal_records_json(current, kept);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1].first, "/g/d/x.jpg");
    std::vector<std::string> roots = {"/a", "/b c"};
    EXPECT_EQ(qvproto::write_json(json_string_array(roots)), R"(["/a","/b c"])");
}

// Covers damaged range lists, the saturating total and the short texts made from ranges.
TEST(ExportRecords, BadRangesFromAJournal) {
    auto ranges =
        collect_bad_ranges(parse(R"([[0,4096],"x",[8192],[],[1.9,-5],[1e30,null],[{},true]])"));
    // Seven elements give six ranges, as "x" is no array and is dropped. A missing or non-numeric
    // part reads as 0, so [8192] becomes {8192, 0}. 1.9 is cut to 1, -5 is raised to 0 and 1e30 is
    // held at 2^64 - 1.
    EXPECT_EQ(ranges,
              (std::vector<ByteRange>{
                  {0, 4096}, {8192, 0}, {0, 0}, {1, 0}, {18446744073709551615ull, 0}, {0, 0}}));
    EXPECT_TRUE(collect_bad_ranges(parse(R"({"a":1})")).empty());
    std::vector<ExportRecord> records(2);
    // Added without a limit, 10 + (2^64 - 1) + 7 would wrap round to 16. The total has to stop at
    // the largest value instead, so a huge bogus length cannot look like a small loss.
    records[0].bad_ranges = {{0, 10}, {5, 18446744073709551615ull}};
    records[1].bad_ranges = {{0, 7}};
    EXPECT_EQ(sum_range_lengths(records), 18446744073709551615ull);
    records[0].bad_ranges = {{0, 10}};
    EXPECT_EQ(sum_range_lengths(records), 17u);
    std::vector<ByteRange> texts = {{4096, 512}, {0, 1}};
    // A range is written as offset, plus sign, length: {4096, 512} becomes "4096+512".
    EXPECT_EQ(collect_range_texts(texts), (std::vector<std::string>{"4096+512", "0+1"}));
    EXPECT_EQ(text_or_unreadable(std::nullopt), "unreadable");
    EXPECT_EQ(text_or_unreadable("ab"), "ab");
}

TEST(ExportRecords, HostileJournalStaysInsideTheTarget) {
    const std::filesystem::path target = "/home/u/Recovered";
    // The NUL case is built with an explicit length of 3, as a plain literal would end at "a" and
    // test an ordinary name.
    for (std::string_view local : std::initializer_list<std::string_view>{
             "../../.bashrc", "/etc/passwd", "a/../../b", "./a", "a//b", "a\\..\\b", "", "a/..",
             std::string_view("a\0b", 3)}) {
        JsonValue object = JsonValue::object();
        qvproto::put_member(object, "relativePath", "x.jpg");
        qvproto::put_member(object, "localPath", local);
        qvproto::put_member(object, "status", "copied");
        std::optional<ExportRecord> r = record_from_json("/g/x.jpg", object);
        ASSERT_TRUE(r) << local;
        // A bad local path does not cost the record: it is taken with an empty local path. The raw
        // text is then checked again below, since local_path_in_target has to refuse it by itself
        // too.
        EXPECT_EQ(r->local_path, "") << local;
        EXPECT_EQ(local_path_in_target(target, local), std::nullopt) << local;
    }
    EXPECT_EQ(local_path_in_target(target, "d/x (1).jpg"), target / "d" / "x (1).jpg");

    // A record whose relative path climbs out, or that is no object, is not taken at all.
    for (std::string_view json :
         {R"({"relativePath":"../x","localPath":"x"})", R"({"relativePath":"/abs"})",
          R"({"localPath":"x"})", R"([1,2])", R"("text")"})
        EXPECT_EQ(record_from_json("/g/x", parse(json)), std::nullopt) << json;
    // Guest names may hold a backslash.
    EXPECT_TRUE(record_from_json("/g/x", parse(R"({"relativePath":"a\\b","localPath":"a_b"})")));

    // Numbers out of range are brought back into it; unknown status texts start over.
    auto r = record_from_json(
        "/g/x",
        parse(
            R"({"relativePath":"x","size":-1,"bytesCopied":1e300,"status":"done","mtime":1e300,"sha256":5})"));
    // The size -1 becomes 0 and the mtime 1e300 becomes the largest 64-bit value. A sha256 that is
    // a number, not text, counts as absent and does not make the record fail.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, 0u);
    EXPECT_EQ(r->bytes_copied, 0u);
    EXPECT_EQ(r->status, ExportStatus::Pending);
    EXPECT_EQ(r->mtime, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(r->sha256, std::nullopt);
}

TEST(ExportRecords, OrderIdsAndUsedNames) {
    std::vector<ExportRecord> records(4);
    const char* paths[] = {"b", "a/b", "a", "A"};
    for (int i = 0; i < 4; ++i) records[static_cast<std::size_t>(i)].relative_path = paths[i];
    // The order is by bytes, with no regard to language: "A" comes before "a", and "a" before
    // "a/b" because a prefix sorts first.
    sort_records_by_relative_path(records);
    std::vector<std::string> order;
    for (const ExportRecord& r : records) order.push_back(r.relative_path);
    EXPECT_EQ(order, (std::vector<std::string>{"A", "a", "a/b", "b"}));

    qvproto::DiskRecord disk;
    disk.device_model = "Disk 01-A";
    disk.size_bytes = 1000000;
    // The space and the hyphen of the model both become underscores, which leaves the hyphen free
    // to separate the parts of the id.
    EXPECT_EQ(export_source_id(disk), "Disk_01_A-1000000");
    disk.volume_uuid = "{1234-ab:CD}";
    // The volume id keeps just its letters and digits, in their own case: "{1234-ab:CD}" adds
    // "1234abCD".
    EXPECT_EQ(export_source_id(disk), "Disk_01_A-1000000-1234abCD");
    disk.device_model = " -- ";
    disk.volume_uuid = "";
    // A model without letters or digits leaves its part empty, yet the separator before the size
    // stays. An empty volume id adds neither a part nor a separator.
    EXPECT_EQ(export_source_id(disk), "-1000000");

    // Used names are kept in lower case, also beyond ASCII, so "ÄB.JPG" and "äb.jpg" count as the
    // same name. Records with an empty local path add nothing to the set.
    records[0].local_path = "Foto/ÄB.JPG";
    records[1].local_path = "";
    UsedNames used;
    collect_record_local_paths(records, used);
    EXPECT_EQ(used, (UsedNames{"foto/äb.jpg"}));
}

}  // namespace
}  // namespace apps
