// The copy: bad areas isolated to their sectors and zero-filled, short and long reads, pauses,
// stops, verification, and a full target disk.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "apps/common/text/translation.hpp"
#include "export_fixture.hpp"

namespace apps::testing {
namespace {

constexpr std::uint64_t MiB = 1048576;
constexpr std::uint64_t KiB64 = 65536;

// Adds no state to ExportTest; it gives these tests a suite name of their own.
class ExportCopy : public ExportTest {};

// Compares without printing megabytes of binary on failure.
::testing::AssertionResult same_bytes(const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    // If one string is the start of the other, the scan ends at the shorter length, and the sizes
    // in the message explain the difference.
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    return ::testing::AssertionFailure()
           << "sizes " << a.size() << " and " << b.size() << ", first difference at " << at;
}

// The source's bytes with zeros over the ranges.
std::string expected_copy(std::string bytes, const std::vector<ByteRange>& ranges) {
    // Ranges must lie within the bytes, because fill_n does not check the end. The tests clip or
    // choose their ranges accordingly.
    for (const ByteRange& r : ranges) std::fill_n(bytes.begin() + static_cast<long>(r.offset), r.length, '\0');
    return bytes;
}

// Reads back what a run wrote down. A journal that does not parse gives an empty list, so tests
// assert the size before they index into it.
std::vector<ExportRecord> journal_records(const std::filesystem::path& target) {
    auto journal = qvproto::parse_json(read_text(export_journal_path(target)));
    std::vector<ExportRecord> out;
    if (!journal) return out;
    const auto* records = qvproto::object_get(*journal, "records");
    for (const auto& [path, value] : *records->as_object()) {
        // Entries that cannot be turned into a record are left out, which the size checks of the
        // callers then reveal.
        if (auto r = record_from_json(path, value)) out.push_back(*r);
    }
    return out;
}

// Pairs the faults given to the source with the ranges the journal must list afterwards; the two
// differ where the copy gives up early.
struct BadAreaCase {
    const char* name;
    std::vector<ReadFault> faults;
    std::vector<ByteRange> ranges;
};

TEST_F(ExportCopy, UnreadableRangesAreZeroFilledAndListedExactly) {
    std::string bytes = pattern_bytes(3 * MiB);
    // Pieces are 65536 bytes and chunks 1048576. In the second case pieces 1 and 2 of the second
    // chunk time out in a row, so pieces 1 to 15 are lost: 1048576 - 65536 = 983040 bytes. In the
    // third, piece 1 answers in between, so pieces 0 and 2 are lost separately and the rest of the
    // chunk is read.
    std::vector<BadAreaCase> cases = {
        {"two bad pieces merge",
         {{"/vol/f.bin", MiB + 2 * KiB64, 2 * KiB64, 5}},
         {{MiB + 2 * KiB64, 2 * KiB64}}},
        {"two time-outs give up the rest of the chunk",
         {{"/vol/f.bin", MiB + KiB64, KiB64, 110}, {"/vol/f.bin", MiB + 2 * KiB64, KiB64, 110}},
         {{MiB + KiB64, MiB - KiB64}}},
        {"a good piece between time-outs resets the count",
         {{"/vol/f.bin", MiB, KiB64, 110}, {"/vol/f.bin", MiB + 2 * KiB64, KiB64, 110}},
         {{MiB, KiB64}, {MiB + 2 * KiB64, KiB64}}},
    };
    for (const BadAreaCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The target is emptied for each case, since a journal left by the previous one would turn
        // the run into a resume.
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        source.files = {{"/vol/f.bin", {bytes}}};
        source.faults = c.faults;
        auto summary = run({"/vol/f.bin"});
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->copied_with_bad_regions_count, 1u);
        std::vector<ExportRecord> records = journal_records(target);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].bad_ranges, c.ranges);
        std::string copy = local("f.bin");
        EXPECT_EQ(copy.size(), bytes.size());
        EXPECT_TRUE(same_bytes(copy, expected_copy(bytes, c.ranges)));
        // The digest describes the copy as it lies on disk, zeros included, not the bytes the
        // source should have given.
        EXPECT_EQ(records[0].sha256, sha256_hex(copy));
        EXPECT_EQ(records[0].bytes_copied, copy.size());
    }
}

// Unreadable sectors placed on a file: a failed piece is read again in smaller parts down to the
// sector, every readable byte is copied, and the report counts exactly the bytes left unread.
TEST_F(ExportCopy, ABadAreaCostsOnlyItsOwnSectors) {
    // The smallest part a failed piece is split into; losses from read errors are expected in
    // whole units of this size, cut at the end of the file.
    constexpr std::uint64_t S = 512;
    struct Layout {
        std::string name;
        std::uint64_t size;
        std::vector<ByteRange> sectors;  // failing areas of the disk under the file
        std::int32_t code = kReadIoError;
    };
    // The runs across boundaries must come back as one range although different reads find their
    // halves: the piece case starts 3 sectors before the boundary and ends 4 after it. In the tail
    // case the file ends 1000 bytes past 2 MiB, so only 1000 - 512 = 488 bytes of the failing
    // sector belong to it.
    std::vector<Layout> layouts = {
        {"one sector", 3 * MiB, {{MiB + 5 * S, S}}},
        {"two apart in one piece", 3 * MiB, {{MiB + 3 * S, S}, {MiB + 100 * S, S}}},
        {"a run across a piece boundary", 3 * MiB, {{MiB + KiB64 - 3 * S, 7 * S}}},
        {"a run across a chunk boundary", 3 * MiB, {{MiB - 2 * S, 4 * S}}},
        {"a piece's first and last sector", 3 * MiB, {{MiB + 2 * KiB64, S}, {MiB + 3 * KiB64 - S, S}}},
        {"the file's first sector", 3 * MiB, {{0, S}}},
        {"the file's tail", 2 * MiB + 1000, {{2 * MiB + 512, S}}},
        {"a file of one piece", 1500, {{512, S}}},
        // A read that keeps the disk waiting is no bad sector: its piece is not asked again.
        {"a piece that times out", 3 * MiB, {{MiB + KiB64, S}}, kReadTimedOut},
    };
    // The fixed seed makes the same 24 layouts on each run, so a failing name such as "seeded 7"
    // can be reproduced.
    std::mt19937 random(106);
    for (int i = 0; i < 24; ++i) {
        Layout layout{fmt::format("seeded {}", i), 1 + random() % (3 * MiB), {}};
        // Rounds up so that a partial last sector can be chosen too: 1000 bytes give (1000 + 511)
        // / 512 = 2 sectors.
        const std::uint64_t sectors = (layout.size + S - 1) / S;
        // One to four runs of one to four sectors each. They may overlap or reach past the end of
        // the file, which is why the expected loss is marked byte by byte below.
        const int runs = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < runs; ++k)
            layout.sectors.push_back({random() % sectors * S, (1 + random() % 4) * S});
        layouts.push_back(std::move(layout));
    }
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        const std::string bytes = pattern_bytes(layout.size, 7);
        source.files = {{"/vol/f.bin", {bytes}}};
        source.faults.clear();
        // What stays unread: the failing sectors within the file, or the timed-out piece.
        std::vector<bool> unread(layout.size, false);
        for (const ByteRange& area : layout.sectors) {
            source.faults.push_back({"/vol/f.bin", area.offset, area.length, layout.code});
            ByteRange lost = area;
            // A timed-out piece is given up whole, so the loss grows from one sector to the piece
            // around it. Dividing and multiplying rounds the offset down to the piece start:
            // 1114112 / 65536 = 17, and 17 * 65536 is 1114112 again.
            if (layout.code == kReadTimedOut) lost = {area.offset / KiB64 * KiB64, KiB64};
            for (std::uint64_t at = lost.offset; at < std::min(lost.offset + lost.length, layout.size); ++at)
                unread[at] = true;
        }
        // Joins neighbouring marked bytes into the longest possible ranges, the form the journal
        // must use. Overlapping runs were marked once, so they are counted once.
        std::vector<ByteRange> want;
        for (std::uint64_t at = 0; at < layout.size; ++at) {
            if (!unread[at]) continue;
            // The byte directly follows the last range, so it extends that range instead of
            // opening a new one.
            if (!want.empty() && want.back().offset + want.back().length == at) {
                ++want.back().length;
            } else {
                want.push_back({at, 1});
            }
        }
        std::uint64_t unread_bytes = 0;
        for (const ByteRange& range : want) unread_bytes += range.length;

        auto summary = run({"/vol/f.bin"});
        ASSERT_TRUE(summary) << summary.error();
        // Faults confined to a few places must not be mistaken for a source that stopped
        // answering.
        EXPECT_TRUE(sink.pauses.empty());
        EXPECT_EQ(summary->copied_with_bad_regions_count, 1u);
        EXPECT_EQ(summary->unreadable_bytes, unread_bytes);
        // The line break in the searched text matters: without it, an expected 512 would also
        // match a report that says 5120.
        EXPECT_NE(read_text(summary->report_path).find(fmt::format("Unreadable bytes: {}\r\n", unread_bytes)),
                  std::string::npos);
        std::vector<ExportRecord> records = journal_records(target);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].bad_ranges, want);
        EXPECT_TRUE(same_bytes(local("f.bin"), expected_copy(bytes, want)));
    }
}

// Reading failed pieces again in parts has a bound: a disk that fails every read at once still
// pauses after hundreds of quick failures, not after every sector of every piece was asked.
TEST_F(ExportCopy, ADiskThatFailsEveryReadIsNotAskedSectorBySector) {
    // The failing 7 MiB hold 112 pieces or 14336 sectors, so fewer than 500 reads proves that the
    // splitting was cut off. The other file fails as well, which leaves no unread place that
    // answers and would let the copy go on.
    source.files = {{"/vol/f.bin", {pattern_bytes(8 * MiB)}}, {"/vol/g.bin", {"g"}}};
    source.faults = {{"/vol/f.bin", MiB, 7 * MiB, kReadIoError}, {"/vol/g.bin", 0, 1, kReadIoError}};
    auto paused = run({"/vol"});
    ASSERT_FALSE(paused);
    EXPECT_EQ(sink.pauses.size(), 1u);
    EXPECT_LT(source.reads, 500);
}

TEST_F(ExportCopy, ShortLongAndEmptyReads) {
    // The first file holds 1114112 bytes but is listed with 4 MiB, so its reads run dry early and
    // it must count as incomplete, not as failed.
    std::string bytes = pattern_bytes(MiB + KiB64);
    source.files = {{"/vol/short.bin", {bytes, "regular", 4 * MiB}},
                    {"/vol/empty.txt", {""}},
                    {"/vol/long.bin", {pattern_bytes(KiB64 + 5, 2)}}};
    source.overlong = true;
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->incomplete_count, 1u);
    EXPECT_EQ(summary->copied_count, 2u);
    EXPECT_TRUE(same_bytes(local("vol/short.bin"), bytes));
    EXPECT_TRUE(same_bytes(local("vol/long.bin"), source.files["/vol/long.bin"].bytes));
    EXPECT_TRUE(same_bytes(local("vol/empty.txt"), ""));
    EXPECT_NE(journal().find("incomplete: read 1114112 of 4194304 bytes"), std::string::npos);
    // An empty file needs no data read, yet it still gets the digest of zero bytes.
    EXPECT_NE(journal().find(sha256_hex("")), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((target / "vol/long.bin").c_str(), &st), 0);
    // The copy carries a time from the past, so the modification time was set after writing and
    // not left at the moment of the copy.
    EXPECT_EQ(st.st_mtime, 1600000000);
}

TEST_F(ExportCopy, UnresponsiveSourcesPauseAndResumeFromTheBytesCopied) {
    std::string bytes = pattern_bytes(5 * MiB);
    // A function rather than a fault list, because one case cuts the link through a different
    // member of the source.
    struct Case {
        const char* name;
        std::function<void()> fault;
    };
    // A busy device and a lost link are unresponsive by their code alone. Time-outs and read
    // errors could also be a bad area, so those two cases make g.bin fail too, leaving no place
    // that answers.
    std::vector<Case> cases = {
        {"device refuses reads",
         [&] {
             source.faults = {{"/vol/f.bin", 2 * MiB, 1, 16}};
         }},
        {"engine link lost", [&] { source.dies_at_read = 3; }},
        {"every piece times out",
         [&] {
             source.faults = {{"/vol/f.bin", MiB, 4 * MiB, 110}, {"/vol/g.bin", 0, 1, 110}};
         }},
        {"every read fails at once",
         [&] {
             source.faults = {{"/vol/f.bin", MiB, 4 * MiB, 5}, {"/vol/g.bin", 0, 1, 5}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        source.files = {{"/vol/f.bin", {bytes}}, {"/vol/g.bin", {"g"}}};
        // Clears what the previous case set before the next fault is installed; the read counter
        // restarts so that dying at the third read means the third of this run.
        source.faults.clear();
        source.dies_at_read.reset();
        source.reads = 0;
        c.fault();
        auto paused = run({"/vol"});
        ASSERT_FALSE(paused);
        // Both files wait: f.bin was begun and g.bin has not been read, and the message counts
        // them alike.
        EXPECT_EQ(paused.error(),
                  "源磁盘不再响应，导出已暂停，还有 2 个文件没有读完，都留作未完成的副本。重新连接后选择同一位置即可续传。");
        EXPECT_NE(journal().find("device unresponsive"), std::string::npos);
        source.faults.clear();
        source.dies_at_read.reset();
        // Recorded during the resume alone, so the first entry shows where the copy picked up. In
        // each case the first chunk was read before the fault, hence the lower bound of 1 MiB
        // below.
        std::vector<std::uint64_t> offsets;
        source.on_read = [&](std::string_view, std::uint64_t offset) { offsets.push_back(offset); };
        auto resumed = run({"/vol"});
        source.on_read = nullptr;
        ASSERT_TRUE(resumed) << resumed.error();
        EXPECT_EQ(resumed->copied_count, 2u);
        EXPECT_TRUE(same_bytes(local("vol/f.bin"), bytes));
        ASSERT_FALSE(offsets.empty());
        EXPECT_GE(offsets.front(), MiB) << "the resumed copy starts where the first stopped";
    }
}

// Reads that time out: a disk that answers nothing pauses the copy after one chunk's wait and a
// short look at its first piece, not after every piece of several chunks timed out; an area
// that is only slow for whole chunks still answers its pieces and is copied without a pause.
TEST_F(ExportCopy, TimedOutReadsPauseOnlyASourceThatAnswersNothing) {
    const std::string bytes = pattern_bytes(4 * MiB);
    struct Case {
        const char* name;
        ReadFault fault;
        bool pauses;
    };
    // The last number of the second fault limits it to reads longer than one piece: a chunk of
    // 1048576 bytes times out, while a piece of 65536 is answered.
    const std::vector<Case> cases = {
        {"never answers from 1 MiB on", {"/vol/f.bin", MiB, 3 * MiB, kReadTimedOut}, true},
        {"whole chunks too slow", {"/vol/f.bin", MiB, 3 * MiB, kReadTimedOut, KiB64 + 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        source.files = {{"/vol/f.bin", {bytes}}};
        source.faults = {c.fault};
        // The source adds up the time its reads would have taken. The limit below works out at
        // 30000 + 4 * 5000 = 50000 ms, far less than a full wait for each of the three failing
        // chunks.
        source.waited_ms = 0;
        sink.pauses.clear();
        auto result = run({"/vol"});
        if (c.pauses) {
            ASSERT_FALSE(result);
            ASSERT_EQ(sink.pauses.size(), 1u);
            // The wait asks at a place not read yet outside the failing chunk.
            EXPECT_GE(sink.pauses[0].offset, 2 * MiB);
            // The chunk, its first two pieces, and a look elsewhere on the source.
            EXPECT_LE(source.waited_ms, kExportReadTimeoutMs + 4 * kExportStallCheckTimeoutMs);
            // The data read before the pause must not appear under the final name.
            EXPECT_FALSE(std::filesystem::exists(target / "vol/f.bin"));
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(sink.pauses.empty());
            EXPECT_EQ(result->copied_count, 1u);
            EXPECT_TRUE(same_bytes(local("vol/f.bin"), bytes));
        }
    }
}

// A bad area on a source that answers elsewhere: before it pauses, the copy reads places it has
// not read yet outside the failing run, and when one answers the area's files or ranges are
// listed as unreadable and the copy goes on; the wait after a pause asks outside the area.
TEST_F(ExportCopy, ABadAreaOnASourceThatAnswersElsewhereIsListedNotPaused) {
    // Each letter in bad_files names one small file that fails from start to end. A case uses
    // either these letters or the large area.
    struct Case {
        const char* name;
        std::string bad_files;  // every read of these fails with the code
        std::int32_t code = kReadIoError;
        std::optional<ByteRange> large_area;  // or this area of the large file
        bool pauses = false;
    };
    // In the last case a.bin and the large file have been read by the time the trouble starts, and
    // all the files after them fail. No unread place can answer, so this is the one case that
    // pauses.
    const std::vector<Case> cases = {
        {"one file fails at once", "c", kReadIoError, {}},
        {"three files fail at once", "bcd", kReadIoError, {}},
        {"ten files fail at once", "bcdefghijk", kReadIoError, {}},
        {"three files keep their reads", "abc", kReadTimedOut, {}},
        {"an area of a large file", "", kReadIoError, ByteRange{MiB / 2, 4 * MiB}, false},
        {"the rest of the source is silent", "bcdefghijkl", kReadIoError, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        source.files.clear();
        source.faults.clear();
        sink.pauses.clear();
        std::map<std::string, std::string> wanted;
        // The large file is listed first.
        source.files["/vol/0big.bin"] = {pattern_bytes(6 * MiB, 3)};
        // Twelve files smaller than a chunk, five pieces each. The letter seeds the pattern, so
        // contents swapped between files would be noticed.
        for (char name = 'a'; name <= 'l'; ++name)
            source.files[fmt::format("/vol/{}.bin", name)] = {pattern_bytes(300'000, static_cast<unsigned>(name))};
        // Starts from the full contents; the loops below then blank what the faults make
        // unreadable.
        for (const auto& [path, file] : source.files) wanted[path] = file.bytes;
        for (char name : c.bad_files) {
            const std::string path = fmt::format("/vol/{}.bin", name);
            source.faults.push_back({path, 0, 300'000, c.code});
            wanted[path] = std::string(300'000, '\0');
        }
        if (c.large_area) {
            // The area runs from 524288 to 4718592, so it begins and ends in the middle of a
            // chunk, and the large file must keep good data on both sides.
            source.faults.push_back({"/vol/0big.bin", c.large_area->offset, c.large_area->length, c.code});
            wanted["/vol/0big.bin"] = expected_copy(wanted["/vol/0big.bin"], {*c.large_area});
        }
        auto result = run({"/vol"});
        if (c.pauses) {
            ASSERT_FALSE(result);
            ASSERT_EQ(sink.pauses.size(), 1u);
            EXPECT_NE(sink.pauses[0].source_path, "/vol/b.bin") << "the wait would ask at the failing spot";
            EXPECT_FALSE(std::filesystem::exists(target / "vol/b.bin"));
            // A paused run returns an error and no summary, so the checks below do not apply.
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(sink.pauses.empty());
        // Counts files, not ranges: the large area adds one however many chunks it spans.
        EXPECT_EQ(result->copied_with_bad_regions_count, c.bad_files.size() + (c.large_area ? 1 : 0));
        for (const auto& [path, bytes] : wanted)
            EXPECT_TRUE(same_bytes(local(path.substr(1)), bytes)) << path;
    }
}

// A disk that stops answering part-way through a folder: the copy pauses, the files read while
// it was silent go back to partial copies (no file of zeros keeps its name), and the resume
// reads them on from where the disk stopped, keeping what read before.
TEST_F(ExportCopy, ADiskThatStopsAnsweringPausesAndAResumeReadsItsZerosAgain) {
    // The expected contents are kept apart from the source so that both runs can be compared with
    // them.
    std::map<std::string, std::string> bytes;
    for (const char* name : {"a", "c", "d", "e", "f"}) {
        bytes[name] = pattern_bytes(MiB, static_cast<unsigned>(name[0]));
        source.files["/vol/" + std::string(name) + ".bin"] = {bytes[name]};
    }
    // Every read fails from the middle of c on.
    source.faults = {{"/vol/c.bin", MiB / 2, MiB / 2, 5},
                     {"/vol/d.bin", 0, MiB, 5},
                     {"/vol/e.bin", 0, MiB, 5},
                     {"/vol/f.bin", 0, MiB, 5}};
    auto paused = run({"/vol"});
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(),
              "源磁盘不再响应，导出已暂停，还有 4 个文件没有读完，都留作未完成的副本。重新连接后选择同一位置即可续传。");
    EXPECT_TRUE(same_bytes(local("vol/a.bin"), bytes["a"]));
    for (const char* name : {"c", "d", "e", "f"})
        EXPECT_FALSE(std::filesystem::exists(target / "vol" / (std::string(name) + ".bin")))
            << name << " keeps its name with zeros the disk never gave";
    // The journal must agree with the disk: a record still marked as copied with bad ranges would
    // let the resume take the zeros for a finished file.
    for (const ExportRecord& r : journal_records(target)) {
        if (r.relative_path != "vol/a.bin") {
            EXPECT_NE(r.status, ExportStatus::CopiedWithBadRegions) << r.relative_path;
        }
    }
    ASSERT_EQ(sink.pauses.size(), 1u);
    // The pause names the last file, whose reads failed as well. The four files waiting are c, d,
    // e and f; a was finished before the disk fell silent.
    EXPECT_EQ(sink.pauses[0].source_path, "/vol/f.bin");
    EXPECT_EQ(sink.pauses[0].files_waiting, 4u);

    // The disk answers again, but for the first sector of d.
    source.faults = {{"/vol/d.bin", 0, 1, 5}};
    // Offsets are grouped by path, so the checks below can tell which files the resume touched and
    // from where.
    std::map<std::string, std::vector<std::uint64_t>> reads;
    source.on_read = [&](std::string_view path, std::uint64_t offset) {
        reads[std::string(path)].push_back(offset);
    };
    auto resumed = run({"/vol"});
    source.on_read = nullptr;
    ASSERT_TRUE(resumed) << resumed.error();
    // The four include a.bin, which counts as copied without being read again. d.bin makes the
    // fifth.
    EXPECT_EQ(resumed->copied_count, 4u);
    EXPECT_EQ(resumed->copied_with_bad_regions_count, 1u);
    EXPECT_TRUE(reads["/vol/a.bin"].empty()) << "a whole copy is not read again";
    ASSERT_FALSE(reads["/vol/c.bin"].empty());
    // The first half of c.bin was read before the failure, so no read of it may start below
    // 524288.
    EXPECT_GE(*std::ranges::min_element(reads["/vol/c.bin"]), MiB / 2)
        << "what read before is kept";
    for (const char* name : {"a", "c", "e", "f"})
        EXPECT_TRUE(same_bytes(local("vol/" + std::string(name) + ".bin"), bytes[name])) << name;
    // The fault covers a single byte, but the loss is a whole sector of 512, the smallest part
    // that is read on its own.
    EXPECT_TRUE(same_bytes(local("vol/d.bin"), expected_copy(bytes["d"], {{0, 512}})));
    for (const ExportRecord& r : journal_records(target)) {
        if (r.relative_path == "vol/d.bin") {
            EXPECT_EQ(r.bad_ranges, (std::vector<ByteRange>{{0, 512}}));
            EXPECT_EQ(r.sha256, sha256_hex(local("vol/d.bin")));
        }
    }
}

TEST_F(ExportCopy, OtherErrorsFailOnlyTheirFile) {
    source.files = {{"/vol/a.bin", {pattern_bytes(1000)}}, {"/vol/b.bin", {"b"}}};
    // Code 13 is neither a read error, a time-out nor an unresponsive code, so it says nothing
    // about the disk and the next file is still copied.
    source.faults = {{"/vol/a.bin", 0, 1, 13}};
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->failed_count, 1u);
    EXPECT_EQ(summary->copied_count, 1u);
    EXPECT_TRUE(same_bytes(local("vol/b.bin"), "b"));
}

// Only a file the source stopped answering for waits for the disk, whatever words another
// file's failure came with.
TEST_F(ExportCopy, AFileWaitsForTheDiskByItsReasonNotByTheWordsOfItsMessage) {
    // Three files for three outcomes: a fails for its own reason, b meets a busy device in its
    // third chunk, and c is not reached.
    source.files = {{"/vol/a.bin", {"a"}}, {"/vol/b.bin", {pattern_bytes(3 * MiB)}},
                    {"/vol/c.bin", {"c"}}};
    // The message of the first fault copies the wording used for an unresponsive source; only the
    // code, 13 against 16, sets the two failures apart.
    source.faults = {{"/vol/a.bin", 0, 1, 13, 0, "device unresponsive"},
                     {"/vol/b.bin", 2 * MiB, 1, 16}};
    auto paused = run({"/vol"});
    ASSERT_FALSE(paused);
    // Two files wait, b and c. Judging by the message text would also count a and say three.
    EXPECT_EQ(paused.error(),
              "源磁盘不再响应，导出已暂停，还有 2 个文件没有读完，都留作未完成的副本。重新连接后选择同一位置即可续传。");
    // Keyed by path so that the checks do not depend on the order of the journal.
    std::map<std::string, ExportRecord> by_path;
    for (ExportRecord& r : journal_records(target)) by_path.emplace(r.relative_path, std::move(r));
    ASSERT_EQ(by_path.size(), 3u);
    EXPECT_EQ(by_path["vol/a.bin"].status, ExportStatus::Failed);
    EXPECT_EQ(by_path["vol/a.bin"].reason, FailureReason::None);
    EXPECT_EQ(by_path["vol/b.bin"].status, ExportStatus::Failed);
    EXPECT_EQ(by_path["vol/b.bin"].reason, FailureReason::SourceUnresponsive);
    EXPECT_EQ(by_path["vol/b.bin"].message, "device unresponsive");
    EXPECT_EQ(by_path["vol/c.bin"].status, ExportStatus::Pending);

    source.faults.clear();
    auto resumed = run({"/vol"});
    ASSERT_TRUE(resumed) << resumed.error();
    // The resume also tries the file that failed for its own reason, so all three are copied.
    EXPECT_EQ(resumed->copied_count, 3u);
}

TEST_F(ExportCopy, StopIsHonouredWithinOnePiece) {
    std::string bytes = pattern_bytes(3 * MiB);
    source.files = {{"/vol/f.bin", {bytes}}};
    // The whole second chunk fails, which makes the copy go through it piece by piece, the phase
    // this test interrupts.
    source.faults = {{"/vol/f.bin", MiB, MiB, 5}};
    int pieces = 0;
    // Counts reads from 1 MiB on: the first is the chunk itself, the next two are pieces. The stop
    // therefore falls into the second piece, and at most one more read may follow.
    source.on_read = [&](std::string_view, std::uint64_t offset) {
        if (offset >= MiB && ++pieces == 3) cancel->store(true);
    };
    auto summary = run({"/vol"});
    // A stop is not an error: the run still returns a summary, with completed left false.
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_FALSE(summary->completed);
    EXPECT_LE(pieces, 4) << "the chunk read and at most one piece after the stop";
    std::vector<ExportRecord> records = journal_records(target);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, ExportStatus::Pending);
    // Progress stands at the last finished chunk. The pieces already tried in the second one are
    // dropped and will be read again.
    EXPECT_EQ(records[0].bytes_copied, MiB);
    EXPECT_NE(read_text(summary->report_path).find("[pending] vol/f.bin"), std::string::npos);
}

TEST_F(ExportCopy, AResumeAfterAStopInARereadCountsEachRangeOnce) {
    // Both outcomes matter: ranges noted before the stop must neither survive an area that reads
    // again nor be added twice to one that stays bad.
    for (bool heals : {true, false}) {
        SCOPED_TRACE(heals ? "the area reads on resume" : "the area stays bad");
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        // The flag was set by the previous pass and would stop this run at once.
        cancel->store(false);
        std::string bytes = pattern_bytes(3 * MiB);
        source.files = {{"/vol/f.bin", {bytes}}};
        source.faults = {{"/vol/f.bin", MiB, MiB, 5}};
        int pieces = 0;
        source.on_read = [&](std::string_view, std::uint64_t offset) {
            if (offset >= MiB && ++pieces == 3) cancel->store(true);
        };
        ASSERT_TRUE(run({"/vol"}));
        std::vector<ExportRecord> stopped = journal_records(target);
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_TRUE(stopped[0].bad_ranges.empty()) << "the unfinished chunk is read again";
        source.on_read = nullptr;
        cancel->store(false);
        if (heals) source.faults.clear();
        auto summary = run({"/vol"});
        ASSERT_TRUE(summary) << summary.error();
        std::vector<ByteRange> want;
        // The area is reported as one range of 1048576 bytes, although some of its pieces were
        // already tried in the stopped run.
        if (!heals) want = {{MiB, MiB}};
        std::vector<ExportRecord> records = journal_records(target);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].bad_ranges, want);
        EXPECT_EQ(records[0].status,
                  heals ? ExportStatus::Copied : ExportStatus::CopiedWithBadRegions);
        EXPECT_EQ(summary->unreadable_bytes, heals ? 0u : MiB);
        EXPECT_TRUE(same_bytes(local("vol/f.bin"), expected_copy(bytes, want)));
    }
}

TEST_F(ExportCopy, UnreadableRangesTakenFromAResumedJournalAreTheOnesTheCopyFound) {
    std::string bytes = pattern_bytes(4 * MiB);
    source.files = {{"/vol/f.bin", {bytes}}};
    // One failing byte costs the first sector, which gives the journal the range [0,512] that is
    // edited away below.
    source.faults = {{"/vol/f.bin", 0, 1, 5}};
    // Stopped after the third chunk, with the first sector zero-filled.
    source.on_read = [&](std::string_view, std::uint64_t offset) {
        if (offset == 2 * MiB) cancel->store(true);
    };
    ASSERT_TRUE(run({"/vol"}));
    source.on_read = nullptr;
    cancel->store(false);
    // The journal is edited to say the kept bytes were all read.
    std::string text = journal();
    std::string ranges = R"("badRanges":[[0,512]])";
    // Proves that the range was written in exactly this form, so the edit really removes
    // something.
    ASSERT_NE(text.find(ranges), std::string::npos);
    text.replace(text.find(ranges), ranges.size(), R"("badRanges":[])");
    // The temporary stream is flushed and closed at the end of this statement, before the next run
    // reads the journal.
    std::ofstream(export_journal_path(target)) << text;
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    std::vector<ExportRecord> records = journal_records(target);
    ASSERT_EQ(records.size(), 1u);
    // The edited journal must not win: the sector still holds zeros, so the file may not pass as a
    // plain copy.
    EXPECT_EQ(records[0].status, ExportStatus::CopiedWithBadRegions);
    EXPECT_EQ(records[0].bad_ranges, (std::vector<ByteRange>{{0, 512}}));
    EXPECT_TRUE(same_bytes(local("vol/f.bin"), expected_copy(bytes, {{0, 512}})));
}

TEST_F(ExportCopy, DestinationVerificationCatchesAChangedCopy) {
    std::string bytes = pattern_bytes(MiB + 10);
    // Two chunks, the second of 10 bytes, so the last read is the one at offset 1 MiB.
    source.files = {{"/vol/f.bin", {bytes}}};
    // The last chunk read waits so that the progress call after it is not throttled away.
    source.on_read = [&](std::string_view, std::uint64_t offset) {
        if (offset == MiB) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    sink.hook = [&](const ExportProgress& p) {
        // All bytes are counted but the file is not yet done: the moment between the last write
        // and the check of the copy.
        if (p.bytes_done == bytes.size() && p.files_done == 0) {
            // Opened for reading and writing so that the file is not truncated; a single byte
            // changes and the size stays the same.
            std::fstream f(target / "vol/f.bin.kestrelvane-part", std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(5);
            f.put('!');
        }
    };
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->mismatched_count, 1u);
    std::string text = journal();
    // The message names both digests: that of the altered file on disk first, then that of the
    // bytes the source sent.
    EXPECT_NE(text.find("destination digest " + sha256_hex(local("vol/f.bin.kestrelvane-part")) +
                        " != received " + sha256_hex(bytes)),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(target / "vol/f.bin")) << "an unverified copy never takes its name";
}

// A file is written under a name that says it is not whole, takes its own name only once it is
// verified, and a resume goes on with the unfinished file.
TEST_F(ExportCopy, AnUnfinishedCopyNeverHasItsOwnName) {
    std::string bytes = pattern_bytes(3 * MiB);
    source.files = {{"/vol/f.bin", {bytes}}};
    // The stop arrives during the read of the second chunk. That chunk is still written, which is
    // why the partial file below holds 2 MiB and not 1.
    source.on_read = [&](std::string_view, std::uint64_t offset) {
        if (offset == MiB) cancel->store(true);
    };
    auto stopped = run({"/vol"});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->completed);
    EXPECT_FALSE(std::filesystem::exists(target / "vol/f.bin"));
    EXPECT_EQ(std::filesystem::file_size(target / "vol/f.bin.kestrelvane-part"), 2 * MiB);

    cancel->store(false);
    std::vector<std::uint64_t> offsets;
    source.on_read = [&](std::string_view, std::uint64_t offset) { offsets.push_back(offset); };
    auto resumed = run({"/vol"});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->copied_count, 1u);
    // Exactly one read, for the third chunk: the kept 2 MiB are not requested from the source
    // again.
    EXPECT_EQ(offsets, std::vector<std::uint64_t>{2 * MiB}) << "the resume reads only the rest";
    EXPECT_TRUE(same_bytes(local("vol/f.bin"), bytes));
    EXPECT_FALSE(std::filesystem::exists(target / "vol/f.bin.kestrelvane-part"));
}

// The window closing sets the stop and then cuts the engine link under a read: the copy is
// stopped and resumable, not a source that stopped answering.
TEST_F(ExportCopy, AReadCutOffByAStopIsAStop) {
    source.files = {{"/vol/f.bin", {pattern_bytes(3 * MiB)}}, {"/vol/g.bin", {"g"}}};
    // The link dies at the second read, and the hook below sets the stop during that same read.
    // The copy then sees a broken link with the stop already set, and the stop must take
    // precedence.
    source.dies_at_read = 2;
    source.on_read = [&](std::string_view, std::uint64_t) {
        if (source.reads == 2) cancel->store(true);
    };
    auto stopped = run({"/vol"});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->completed);
    EXPECT_EQ(stopped->failed_count, 0u);
    EXPECT_EQ(journal().find("device unresponsive"), std::string::npos) << journal();
    std::vector<ExportRecord> records = journal_records(target);
    // The second file has a record too, although the stop came before its turn.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].status, ExportStatus::Pending);
    // The first chunk was read before the link went, so it is kept for the resume.
    EXPECT_EQ(records[0].bytes_copied, MiB);
}

TEST_F(ExportCopy, SourceVerificationComparesTheGuestDigest) {
    source.files = {{"/vol/f.bin", {"abc"}}};
    // A run with the unaltered source comes first, to show that this mode works when nothing
    // interferes.
    ASSERT_TRUE(run({"/vol"}, ExportVerification::Source));
    // Returns a digest of the right length that does not match the file, so the mismatch can come
    // from the comparison alone.
    class WrongDigest : public ScriptedSource {
      public:
        std::expected<std::string, std::string> hash_file(std::string_view,
                                                          std::uint32_t) override {
            return std::string(64, '0');
        }
    } wrong;
    wrong.files = source.files;
    // A fresh target keeps the journal of the first run from turning this one into a resume.
    std::filesystem::path other = dir.path() / "other";
    std::filesystem::create_directories(other);
    // Built by hand because this run has to read from the altered source.
    ExportRun r = new_export_run(wrong, "/vol", {"/vol/f.bin"}, other, {},
                                 ExportVerification::Source, cancel);
    auto summary = run_export(std::move(r), sink);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->mismatched_count, 1u);
}

TEST_F(ExportCopy, FullTargetDiskPausesAndResumesAfterSpaceIsFreed) {
    // Mounting needs privileges; the private namespace keeps the mounts of the test away from the
    // rest of the system.
    if (!qvwin::testing::enter_private_mount_namespace()) GTEST_SKIP() << "needs root";
    std::filesystem::path small = dir.path() / "small";
    qvwin::testing::Mount mount("-t tmpfs tmpfs", small, "size=3m");
    ASSERT_TRUE(mount.ok());
    std::filesystem::path filler = small / "filler";
    // Takes 1 of the 3 MiB. The two files need 2 MiB and 16 bytes together, so they cannot both
    // fit until the filler is removed.
    ASSERT_TRUE(std::ofstream(filler) << std::string(MiB, 'f'));
    source.files = {{"/vol/a.bin", {pattern_bytes(MiB + 7, 1)}},
                    {"/vol/b.bin", {pattern_bytes(MiB + 9, 2)}}};
    // Points the target into the small file system, so the copies compete with the filler for
    // space.
    target = small / "out";
    std::filesystem::create_directories(target);
    auto paused = run({"/vol"});
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(), format_translated("{0} 所在的磁盘已满，导出已暂停。腾出空间后选择同一位置即可续传。",
                                                target.string()));
    std::filesystem::remove(filler);
    auto resumed = run({"/vol"});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->copied_count, 2u);
    EXPECT_TRUE(same_bytes(local("vol/a.bin"), source.files["/vol/a.bin"].bytes));
    EXPECT_TRUE(same_bytes(local("vol/b.bin"), source.files["/vol/b.bin"].bytes));
    // The resume must go on with the unfinished b.bin; a numbered name would mean that it began a
    // second copy beside it.
    EXPECT_FALSE(std::filesystem::exists(target / "vol/b (1).bin"));
}

TEST_F(ExportCopy, AFailedFlushCopiesTheFileAfresh) {
    if (!qvwin::testing::enter_private_mount_namespace() || !qvwin::testing::can_use_loop_devices() ||
        !qvwin::testing::have_tool("mkfs.ext2"))
        GTEST_SKIP() << "needs root, loop devices and mkfs.ext2";
    // A file system on a loop device whose backing file lies on a full tmpfs: writes land in
    // the page cache and fail only when they are flushed.
    std::filesystem::path small = dir.path() / "small";
    qvwin::testing::Mount backing_mount("-t tmpfs tmpfs", small, "size=8m");
    ASSERT_TRUE(backing_mount.ok());
    std::filesystem::path image = small / "image";
    // Sparse, so an image of 32 MiB fits on a tmpfs of 8 MiB: blocks take up space when they are
    // first written.
    qvwin::testing::make_sparse(image, 32 * MiB);
    // The file system is made before the filler uses up the space, because mkfs has to write its
    // own structures.
    ASSERT_EQ(qvwin::testing::run("mkfs.ext2 -q -F " + image.string() + " >/dev/null 2>&1"), 0);
    std::filesystem::path filler = small / "filler";
    {
        std::ofstream fill(filler, std::ios::binary);
        std::string block(KiB64, 'f');
        // Writes until the tmpfs is full. Flushing each block brings the error to the loop
        // condition instead of leaving it in the stream buffer.
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
        }
    }
    qvwin::testing::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    // Only the folder of the copied file lies on the failing volume; the target folder itself
    // stays outside it.
    qvwin::testing::Mount volume(loop.device(), target / "vol");
    ASSERT_TRUE(volume.ok());
    std::string bytes = pattern_bytes(2 * MiB + 5);
    source.files = {{"/vol/a.bin", {bytes}}};

    auto paused = run({"/vol"});
    ASSERT_FALSE(paused);
    std::vector<ExportRecord> records = journal_records(target);
    ASSERT_EQ(records.size(), 1u);
    // The file stays pending with zero bytes: the writes seemed to succeed, so after the failed
    // flush no part of them can be relied on.
    EXPECT_EQ(records[0].status, ExportStatus::Pending);
    EXPECT_EQ(records[0].bytes_copied, 0u) << "bytes that failed to flush are not trusted";

    // Frees room on the tmpfs, so the blocks of the image can be stored when the resume writes
    // them.
    std::filesystem::remove(filler);
    std::vector<std::uint64_t> offsets;
    source.on_read = [&](std::string_view, std::uint64_t offset) { offsets.push_back(offset); };
    auto resumed = run({"/vol"});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->copied_count, 1u);
    // All three chunks are read again, including the last one of 5 bytes; nothing from the first
    // attempt is reused.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, MiB, 2 * MiB}));
    EXPECT_TRUE(same_bytes(local("vol/a.bin"), bytes));
}

}  // namespace
}  // namespace apps::testing
