// The journal: resuming after a kill at chosen points, journals of another source, hostile
// journals, and what a taken-over record keeps.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "apps/common/export/export_folder.hpp"
#include "apps/common/export/export_target.hpp"
#include "apps/common/export/export_texts.hpp"
#include "apps/common/desktop/local_time.hpp"
#include "export_fixture.hpp"

namespace apps::testing {
namespace {

// File sizes and offsets below are built from this unit, which is also the step between the
// source's reads: a.bin is 2621440 bytes and is read at 0, 1048576 and 2097152.
constexpr std::uint64_t kMiB = 1048576;

// Shared ground of the journal tests: three files whose sizes give three, one and two reads, plus
// helpers that kill a run, plant a journal or reset the state between runs. A test acts on the
// journal and the copies that one run left and then looks at what the next run made of them.
class ExportJournal : public ExportTest {
  protected:
    // The base goes first because it sets the folders, time zone and language that a run depends
    // on. Each file has its own pattern seed, so a copy holding another file's bytes would show in
    // a comparison.
    void SetUp() override {
        ExportTest::SetUp();
        source.files = {{"/vol/a.bin", {pattern_bytes(5 * kMiB / 2, 1)}},
                        {"/vol/b.bin", {pattern_bytes(100000, 2)}},
                        {"/vol/c.bin", {pattern_bytes(kMiB + 123, 3)}}};
    }

    // With the sizes from SetUp this is 2621440 + 100000 + 1048699 = 3770139, the amount a check
    // of all three copies has to get through.
    std::uint64_t a_b_c_bytes() {
        return source.files["/vol/a.bin"].bytes.size() + source.files["/vol/b.bin"].bytes.size() +
               source.files["/vol/c.bin"].bytes.size();
    }

    // Comparing the whole set of names, not just looking for the three, also catches a second copy
    // such as "vol/a (1).bin" or an unfinished one left behind. It fits only tests that keep the
    // three files of SetUp.
    void expect_all_copied_once() {
        EXPECT_EQ(target_files(), (std::set<std::string>{"vol/a.bin", "vol/b.bin", "vol/c.bin"}));
        // The key without its leading slash is the path under the target: "/vol/a.bin" becomes
        // "vol/a.bin".
        for (const auto& [path, file] : source.files)
            EXPECT_TRUE(local(path.substr(1)) == file.bytes) << path;
    }

    // Runs the export in a child that the source kills at the given read.
    void run_killed_at(int read) {
        // The child works on its own copy of the fixture's memory, so its read count and kill
        // point never reach the parent. What the parent sees of the killed run is what reached the
        // disk. A run that gets through alive leaves by _exit(0), without running destructors, and
        // then fails the signal check below.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Counting starts anew so that the given number means the read within this run,
            // whatever the parent has read before.
            source.reads = 0;
            source.kill_at_read = read;
            (void)run({"/vol"});
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A fatal assertion leaves only this helper, not the test that called it; the read number
        // in the message tells which kill did not happen.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "read " << read;
    }

    // Hooks and faults off for the next run.
    void hooks_off() {
        // The hooks often capture a test's locals by reference and would also act in the next run.
        // The cancel flag needs the same care: make_run hands the same flag to each run, so one
        // left set would stop the next run too.
        source.on_read = nullptr;
        sink.hook = nullptr;
        source.faults.clear();
        cancel->store(false);
    }

    // The journal and its folder lie under the target, so removing the target makes the next run a
    // first run. The log lies elsewhere and is kept.
    void restart_target() {
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        hooks_off();
    }

    // Creating the folder also creates the target when a test has just removed it. The stream is a
    // temporary, closed at the end of its statement, so the text is complete on disk before a run
    // opens it; a journal already there is overwritten.
    void write_journal(std::string_view text) {
        std::filesystem::create_directories(export_folder_path(target));
        std::ofstream(export_journal_path(target)) << text;
    }
};

// A killed process gets no chance to tidy up or to write a last journal, so the second run has to
// manage with whatever state the disk is in.
TEST_F(ExportJournal, ResumeAfterAKillCopiesEveryFileOnce) {
    // Reads 1-3 are a.bin, 4 b.bin, 5-6 c.bin: mid-file, between files and at the last read.
    for (int read : {2, 4, 5, 6}) {
        SCOPED_TRACE(read);
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(target);
        // Read 2 is a.bin at 1048576, with one piece already delivered; read 6 is the last 123
        // bytes of c.bin, with the two other files finished.
        run_killed_at(read);
        auto summary = run({"/vol"});
        ASSERT_TRUE(summary) << summary.error();
        // The count takes in files that the killed run had already finished, so it is 3 wherever
        // the kill fell.
        EXPECT_EQ(summary->copied_count, 3u);
        expect_all_copied_once();
    }
}

TEST_F(ExportJournal, ResumeFromAJournalWrittenDuringTheCopy) {
    // The journal is rewritten after a file once 2 s have passed; a.bin's last read waits so
    // that the write falls between a.bin and b.bin, and the kill comes at b.bin.
    source.on_read = [](std::string_view path, std::uint64_t offset) {
        // Offset 2097152 is the third and last read of a.bin. The pause of 2100 ms lies just above
        // the 2 s interval, so the interval is over once a.bin is finished.
        if (path == "/vol/a.bin" && offset == 2 * kMiB)
            std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    };
    // The hook is set before the fork, so the child inherits it and the pause happens there. Read
    // 4 is the only read of b.bin, after the journal has been rewritten.
    run_killed_at(4);
    source.on_read = nullptr;
    // A kill between writing the temporary file and the rename leaves a torn one behind.
    std::ofstream(export_folder_path(target) / "journal.json.tmp") << "{\"version\":1,\"recor";
    std::multiset<std::string> read_paths;
    source.on_read = [&](std::string_view path, std::uint64_t) { read_paths.emplace(path); };
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    // Comparing contents alone would not tell a file taken over from one copied twice; that no
    // read of a.bin reaches the source does.
    EXPECT_EQ(read_paths.count("/vol/a.bin"), 0u) << "a.bin was journaled as copied";
    expect_all_copied_once();
    EXPECT_NE(log().find("export resumes a journal of 3 files (0 of other runs kept)"),
              std::string::npos);
}

// Each journal differs in one point from what this run would accept: the version, the base path,
// or the source id, which is absent while the run has "disk-1". The user still gets a full export,
// and the foreign journal is renamed rather than lost.
TEST_F(ExportJournal, AJournalOfAnotherSourceIsSetAside) {
    for (std::string_view journal : {
             R"({"version":2,"sourceBase":"","sourceId":"disk-1","records":{}})",
             R"({"version":1,"sourceBase":"/elsewhere","sourceId":"disk-1","records":{}})",
             R"({"version":1,"sourceBase":"","records":{}})",
         }) {
        SCOPED_TRACE(journal);
        std::filesystem::remove_all(target);
        write_journal(journal);
        ASSERT_TRUE(run({"/vol"}));
        // The hyphen in the prefix keeps the run's own journal.json out of the count. The target
        // is emptied in each round, so exactly one file may match.
        int aside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(export_folder_path(target)))
            aside += entry.path().filename().string().starts_with("journal-");
        EXPECT_EQ(aside, 1);
        EXPECT_NE(log().find("is of another source, set aside as"), std::string::npos);
        expect_all_copied_once();
    }
    // Text that does not parse at all must not stop the export either: the run succeeds and a new
    // version 1 journal takes its place.
    std::filesystem::remove_all(target);
    write_journal("not json");
    ASSERT_TRUE(run({"/vol"}));
    EXPECT_TRUE(journal().starts_with("{\"version\":1,"));
}

TEST_F(ExportJournal, ASetAsideJournalNeverReplacesOneSetAsideInTheSameSecond) {
    std::filesystem::create_directories(export_folder_path(target));
    std::vector<std::filesystem::path> earlier;
    // Several timestamps in a row are occupied, so the name the run would pick is taken even when
    // the clock moves on between this loop and the run.
    for (int ahead = 0; ahead < 3; ++ahead) {
        earlier.push_back(export_folder_path(target) / ("journal-" + local_timestamp(ahead) + ".json"));
        std::ofstream(earlier.back()) << "an earlier journal";
    }
    write_journal(R"({"version":1,"sourceBase":"/elsewhere","sourceId":"disk-1","records":{}})");
    ASSERT_TRUE(run({"/vol"}));
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(export_folder_path(target)))
        aside += entry.path().filename().string().starts_with("journal-");
    // Three planted and one new make 4. A rename over one of them would leave 3, and the contents
    // compared below show that none of the three was altered.
    EXPECT_EQ(aside, 4);
    for (const auto& path : earlier) {
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an earlier journal");
    }
}

TEST_F(ExportJournal, AJournalThatIsNoRegularFileOrTooLargeIsNotRead) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
        const char* logged;
    };
    // Each of these would hurt a reader that simply opened the path: a pipe without a writer
    // blocks the open, /dev/zero never ends, and the last file is 513 MiB against a limit of
    // 536870912 bytes, which is 512 MiB.
    std::vector<Case> cases = {
        {"a pipe", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "is not a regular file"},
        {"a link to an endless device",
         [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "is not a regular file"},
        {"a huge file",
         [](const auto& p) { qvwin::testing::make_sparse(p, 513ULL * kMiB); },
         "is larger than 536870912 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(export_folder_path(target));
        c.plant(export_journal_path(target));
        auto summary = run({"/vol"});
        ASSERT_TRUE(summary) << summary.error();
        expect_all_copied_once();
        EXPECT_NE(log().find(std::string(c.logged) + ", set aside as"), std::string::npos);
        // symlink_status looks at the entry itself, so a link still in place would fail here. The
        // new journal has to replace what was planted, not be written through it.
        EXPECT_TRUE(std::filesystem::is_regular_file(
            std::filesystem::symlink_status(export_journal_path(target))));
        EXPECT_TRUE(journal().starts_with("{\"version\":1,"));
    }
}

// Three ways out of the target are tried: local paths from a journal, a linked folder among the
// copies, and a link at the export folder. The first two must still end in a successful run, the
// last in a refusal.
TEST_F(ExportJournal, AHostileJournalCannotWriteOutsideTheTarget) {
    std::filesystem::path outside = dir.path() / "outside";
    std::filesystem::create_directories(outside);
    // "../outside/a.bin" taken from the target leads into the folder made above, which is why that
    // one has to stay empty. The other records try an absolute path, a drive letter and a relative
    // path that climbs, and 1e30 and 1e300 are numbers no 64-bit size can hold.
    write_journal(R"({"version":1,"sourceBase":"","sourceId":"disk-1","roots":["/vol"],"records":{)"
                  R"("/vol/a.bin":{"relativePath":"vol/a.bin","localPath":"../outside/a.bin","size":1e30,"status":"pending","bytesCopied":1e30,"badRanges":[[1e300,1e300]]},)"
                  R"("/vol/b.bin":{"relativePath":"vol/b.bin","localPath":"/tmp/b.bin","size":100000,"status":"failed","bytesCopied":0,"badRanges":[]},)"
                  R"("/vol/c.bin":{"relativePath":"vol/c.bin","localPath":"C:\\x.bin","size":1,"status":"pending","bytesCopied":0,"badRanges":[]},)"
                  R"("/vol/d.bin":{"relativePath":"../../evil","localPath":"x","size":5,"status":"pending","bytesCopied":0,"badRanges":[]}}})");
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    expect_all_copied_once();

    // A link planted in the target where a folder of the copy goes is not followed.
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(target);
    std::filesystem::create_directory_symlink(outside, target / "vol");
    // The run has to succeed without using the link: the copies may not go through it, and its
    // presence is no reason to give up.
    ASSERT_TRUE(run({"/vol"}));
    EXPECT_TRUE(std::filesystem::is_empty(outside));

    // Nor is one that stands in place of the export folder.
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(target);
    std::filesystem::create_directory_symlink(outside, export_folder_path(target));
    auto refused = run({"/vol"});
    ASSERT_FALSE(refused);
    // SetUp selects language 0, hence the Chinese text. The message names the target the user
    // chose, not the folder the link leads to.
    EXPECT_TRUE(refused.error().text().starts_with("不能写入 " + target.string() + "："));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// These journals parse and belong to this source, so only a check of the records against each
// other and against their own fields can reject them. Rejection covers the whole journal, and all
// three files are then copied under their usual names.
TEST_F(ExportJournal, AJournalNoExportCouldWriteIsSetAside) {
    // It has the length of a SHA-256 in hex, so the digest field has the right form and each
    // record is wrong in the way its case names.
    const std::string digest(64, '0');
    auto record = [](std::string_view name, std::string_view local, std::string_view rest) {
        // The listing's modification time, so that planning takes the record as unchanged.
        return fmt::format(
            R"("/vol/{0}":{{"relativePath":"vol/{0}","localPath":"{1}","mtime":1600000000,{2}}})",
            name, local, rest);
    };
    // The sizes are those of a.bin and b.bin in SetUp; with other sizes a record would count as
    // changed and the case would test something else.
    const std::string a_pending = R"("size":2621440,"status":"pending","bytesCopied":0,"badRanges":[])";
    const std::string b_pending = R"("size":100000,"status":"pending","bytesCopied":0,"badRanges":[])";
    struct Case {
        const char* name;
        std::string records;
    };
    // Some numbers at work: "copied" with 0 of 2621440 bytes contradicts itself; a range of 20
    // bytes at 99990 ends at 100010, past the 100000 of b.bin; and a range at 500 may not come
    // before one at 0. The upper-case folder name matters where a file system ignores case, since
    // it then means the export folder.
    std::vector<Case> cases = {
        {"two records, one local path",
         record("a.bin", "vol/a.bin", a_pending) + "," + record("b.bin", "vol/a.bin", b_pending)},
        {"a copy over the journal",
         record("b.bin", ".kestrelvane-export/journal.json", b_pending)},
        {"a copy into the export folder spelt otherwise",
         record("b.bin", ".KESTRELVANE-EXPORT/b.bin", b_pending)},
        {"copied without the bytes",
         record("a.bin", "vol/a.bin",
                R"("size":2621440,"status":"copied","bytesCopied":0,"badRanges":[],"sha256":")" +
                    digest + "\"")},
        {"copied with unreadable ranges",
         record("a.bin", "vol/a.bin",
                R"("size":2621440,"status":"copied","bytesCopied":2621440,"badRanges":[[0,10]],"sha256":")" +
                    digest + "\"")},
        {"ranges past the end",
         record("b.bin", "vol/b.bin",
                R"("size":100000,"status":"copiedWithBadRegions","bytesCopied":100000,"badRanges":[[99990,20]],"sha256":")" +
                    digest + "\"")},
        {"ranges out of order",
         record("b.bin", "vol/b.bin",
                R"("size":100000,"status":"copiedWithBadRegions","bytesCopied":100000,"badRanges":[[500,10],[0,10]],"sha256":")" +
                    digest + "\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(target);
        write_journal(R"({"version":1,"sourceBase":"","sourceId":"disk-1","roots":["/vol"],"records":{)" +
                      c.records + "}}");
        auto summary = run({"/vol"});
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->copied_count, 3u);
        expect_all_copied_once();
        EXPECT_NE(log().find("cannot be trusted"), std::string::npos);
    }
}

TEST_F(ExportJournal, APartialCopyThatChangedSinceItWasJournaledIsCopiedAfresh) {
    std::string a = source.files["/vol/a.bin"].bytes;
    // Stopped after a.bin's second chunk, its first 2 MiB kept.
    source.on_read = [&](std::string_view path, std::uint64_t offset) {
        if (path == "/vol/a.bin" && offset == kMiB) cancel->store(true);
    };
    // A stopped run is a result and not an error, so the assertion holds although the export is
    // incomplete.
    ASSERT_TRUE(run({"/vol"}));
    cancel->store(false);
    {
        // The unfinished copy, under the name it has until it is verified.
        std::fstream copy(target / "vol" / "a.bin.kestrelvane-part", std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(copy);
        copy.seekp(100);
        // Inverting the byte makes sure it differs from the old one. The length stays the same, so
        // only hashing the kept part can reveal the change.
        copy.put(static_cast<char>(~a[100]));
    }
    std::vector<std::uint64_t> a_offsets;
    source.on_read = [&](std::string_view path, std::uint64_t offset) {
        if (path == "/vol/a.bin") a_offsets.push_back(offset);
    };
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    // Going on from the kept 2 MiB would give the single offset 2097152. All three offsets show
    // that the changed part was dropped as a whole.
    EXPECT_EQ(a_offsets, (std::vector<std::uint64_t>{0, kMiB, 2 * kMiB}));
    expect_all_copied_once();
}

TEST_F(ExportJournal, AFinishedCopyThatIsNotOnTheDiskIsCopiedAgain) {
    // Stopped after a.bin; b.bin stays pending with nothing on the disk.
    source.on_read = [&](std::string_view path, std::uint64_t offset) {
        // This is the last read of a.bin: the file is still finished, and the stop takes effect
        // before b.bin.
        if (path == "/vol/a.bin" && offset == 2 * kMiB) cancel->store(true);
    };
    ASSERT_TRUE(run({"/vol"}));
    source.on_read = nullptr;
    cancel->store(false);
    ASSERT_FALSE(std::filesystem::exists(target / "vol" / "b.bin"));
    // The journal comes to say that b.bin was copied, with the right digest.
    std::string text = journal();
    // Searching from the start of b.bin's record keeps the edits below away from a.bin's record,
    // which comes earlier in the text.
    std::size_t b = text.find("\"/vol/b.bin\":");
    ASSERT_NE(b, std::string::npos);
    // The first pair turns status and byte count into those of a finished copy, the second adds
    // the digest after the time. The record is then flawless, and only a look at the disk shows
    // that the copy does not exist.
    for (auto [from, to] : {std::pair<std::string, std::string>{R"("status":"pending","bytesCopied":0)",
                                                                R"("status":"copied","bytesCopied":100000)"},
                            {R"("mtime":1600000000)",
                             R"("mtime":1600000000,"sha256":")" +
                                 sha256_hex(source.files["/vol/b.bin"].bytes) + "\""}}) {
        std::size_t at = text.find(from, b);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
    }
    write_journal(text);
    ASSERT_TRUE(run({"/vol"}));
    expect_all_copied_once();

    // A copy deleted since is made again as well.
    std::filesystem::remove(target / "vol" / "c.bin");
    ASSERT_TRUE(run({"/vol"}));
    expect_all_copied_once();

    // One whose length changed is left as it is, and the copy is made beside it.
    std::ofstream(target / "vol" / "b.bin", std::ios::app) << "an edit";
    ASSERT_TRUE(run({"/vol"}));
    EXPECT_EQ(local("vol/b.bin"), source.files["/vol/b.bin"].bytes + "an edit");
    EXPECT_TRUE(local("vol/b (1).bin") == source.files["/vol/b.bin"].bytes);
}

TEST_F(ExportJournal, AVerifiedCopyTheJournalNeverLearntOfIsTakenUpAsItIs) {
    const std::string a = source.files["/vol/a.bin"].bytes;
    constexpr std::uint64_t kPiece = 65536;
    std::string a_zeroed = a;
    // The unreadable piece starts at 1048576 + 65536 = 1114112 and is 65536 long, which is the
    // range [1114112,65536] expected in the journal. A copy holds zeros there.
    std::fill_n(a_zeroed.begin() + kMiB + kPiece, kPiece, '\0');
    struct Case {
        const char* name;
        bool prefix_journaled;
        bool unreadable_piece;
    };
    for (Case c : {Case{"nothing journaled", false, false}, Case{"a prefix journaled", true, false},
                   Case{"an unreadable piece found after the last journal", false, true}}) {
        SCOPED_TRACE(c.name);
        restart_target();
        if (c.prefix_journaled) {
            // The stop at the second read leaves 2 MiB of a.bin journaled, so the run killed next
            // finishes the file from a journaled prefix.
            source.on_read = [&](std::string_view path, std::uint64_t offset) {
                if (path == "/vol/a.bin" && offset == kMiB) cancel->store(true);
            };
            ASSERT_TRUE(run({"/vol"}));
            hooks_off();
        }
        if (c.unreadable_piece) source.faults = {{"/vol/a.bin", kMiB + kPiece, kPiece, 5}};
        // a.bin is verified and at its own name when the kill comes; the journal says pending.
        run_killed_reading("/vol/b.bin");
        // Both conditions have to hold for the case to mean anything: the copy is complete at its
        // own name while the journal still calls it pending.
        ASSERT_NE(journal_record("/vol/a.bin").find(R"("status":"pending")"), std::string::npos);
        ASSERT_TRUE(std::filesystem::exists(target / "vol" / "a.bin"));
        // The source reads worse now.
        source.faults = {{"/vol/a.bin", 0, a.size(), 5}};
        // Only its zero-filled range is tried again, as for any copy an earlier run finished.
        int a_reads = 0;
        source.on_read = [&](std::string_view path, std::uint64_t offset) {
            // Reads of a.bin count against the run, except a retry that starts exactly at the
            // known bad piece. That retry fails too, so the range stays in the record.
            a_reads += path == "/vol/a.bin" && !(c.unreadable_piece && offset == kMiB + kPiece);
        };
        auto summary = run({"/vol"});
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(a_reads, 0);
        const std::string& held = c.unreadable_piece ? a_zeroed : a;
        EXPECT_TRUE(local("vol/a.bin") == held);
        std::string record = journal_record("/vol/a.bin");
        EXPECT_NE(record.find(fmt::format(R"("sha256":"{}")", sha256_hex(held))), std::string::npos)
            << record;
        if (c.unreadable_piece) {
            EXPECT_NE(
                record.find(
                    R"("status":"copiedWithBadRegions","bytesCopied":2621440,"badRanges":[[1114112,65536]])"),
                std::string::npos)
                << record;
        } else {
            EXPECT_NE(record.find(R"("status":"copied","bytesCopied":2621440,"badRanges":[])"),
                      std::string::npos)
                << record;
        }
    }
}

// The source holds a file whose real name is the one a.txt's unfinished copy would take, so the
// two must be kept apart over both runs.
TEST_F(ExportJournal, PartialNamesAreReservedAndRenamesNeverReplace) {
    source.files = {{"/vol/a.txt", {pattern_bytes(3000, 6)}},
                    {"/vol/a.txt.kestrelvane-part", {pattern_bytes(2000, 7)}},
                    {"/vol/c.txt", {pattern_bytes(1000, 8)}}};
    // The first run fails a.txt and keeps its unfinished copy; the second copies it.
    source.faults = {{"/vol/a.txt", 0, 1, 13}};
    // A file that appears at c.txt's name while it is copied is not the copy's to replace.
    source.on_read = [&](std::string_view path, std::uint64_t) {
        if (path == "/vol/c.txt") std::ofstream(target / "vol" / "c.txt") << "mine";
    };
    auto first = run({"/vol"});
    ASSERT_TRUE(first) << first.error();
    // One failure is a.txt with its unreadable start. The other is c.txt, whose copy was read in
    // full but found its name occupied at the end.
    EXPECT_EQ(first->failed_count, 2u);
    EXPECT_EQ(local("vol/c.txt"), "mine");
    EXPECT_NE(journal_record("/vol/c.txt").find("File exists"), std::string::npos);
    hooks_off();
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->copied_count, 3u);
    EXPECT_EQ(local("vol/c.txt"), "mine");
    // Comparing digests leaves open which numbered name each copy received. Four are expected, the
    // three source files and "mine"; an overwritten file or a leftover unfinished copy would
    // change the set.
    std::multiset<std::string> held;
    for (const std::string& file : target_files()) held.insert(sha256_hex(local(file)));
    std::multiset<std::string> wanted{sha256_hex("mine")};
    for (const auto& [path, file] : source.files) wanted.insert(sha256_hex(file.bytes));
    EXPECT_EQ(held, wanted);
}

// A pending record names a local path before anything of the copy stands there. A file found at
// that path therefore proves nothing, whether or not copying had begun.
TEST_F(ExportJournal, AUsersFileAtAPendingNameIsNeverTakenForACopy) {
    const std::string a = source.files["/vol/a.bin"].bytes;
    for (bool begun : {false, true}) {
        SCOPED_TRACE(begun ? "stopped within the copy" : "stopped before the copy");
        restart_target();
        if (begun) {
            source.on_read = [&](std::string_view path, std::uint64_t offset) {
                if (path == "/vol/a.bin" && offset == kMiB) cancel->store(true);
            };
        } else {
            // Listing has ended and all three files are counted, but no copy has begun, so the
            // journal knows the names and the disk does not.
            sink.hook = [&](const ExportProgress& p) {
                if (!p.is_listing && p.files_total == 3) cancel->store(true);
            };
        }
        ASSERT_TRUE(run({"/vol"}));
        hooks_off();
        // In the round stopped before the copy nothing may have created the folder yet, and the
        // stream below would not create it.
        std::filesystem::create_directories(target / "vol");
        std::ofstream(target / "vol" / "a.bin") << "mine";
        auto summary = run({"/vol"});
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->copied_count, 3u);
        EXPECT_EQ(local("vol/a.bin"), "mine");
        EXPECT_TRUE(local("vol/a (1).bin") == a);
    }
}

TEST_F(ExportJournal, AFinishedCopyChangedInPlaceIsCopiedAgainBesideIt) {
    ASSERT_TRUE(run({"/vol"}));
    const std::string b = source.files["/vol/b.bin"].bytes;
    {
        std::fstream copy(target / "vol" / "b.bin",
                          std::ios::in | std::ios::out | std::ios::binary);
        copy.seekp(10);
        // The size stays at 100000 bytes, so the comparison with the journaled digest has to find
        // the change.
        copy.put(static_cast<char>(~b[10]));
    }
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->copied_count, 3u);
    EXPECT_FALSE(local("vol/b.bin") == b);
    EXPECT_TRUE(local("vol/b (1).bin") == b);
    // The record moves to the new name, so later runs check the new copy. The report, by contrast,
    // lists the digest under the path in the source, without the number.
    EXPECT_NE(journal_record("/vol/b.bin").find(R"("localPath":"vol/b (1).bin")"),
              std::string::npos);
    EXPECT_NE(read_text(summary->report_path).find(sha256_hex(b) + "  vol/b.bin"),
              std::string::npos);
}

TEST_F(ExportJournal, TakenOverRecordsKeepWhatTheySay) {
    std::string a = source.files["/vol/a.bin"].bytes;
    std::filesystem::create_directories(target / "vol");
    // The unfinished copy stands at the final name here, not at the name with the
    // ".kestrelvane-part" ending. It is still continued, since its first 1048576 bytes match the
    // partialSha256 in the record.
    std::ofstream(target / "vol" / "a.bin") << a.substr(0, kMiB);
    write_journal(R"({"version":1,"sourceBase":"","sourceId":"disk-1","roots":["/vol"],"startedAt":"2025-03-07T14:05:09+08:00","records":{)"
                  R"("/vol/a.bin":{"relativePath":"vol/a.bin","localPath":"vol/a.bin","size":2621440,"status":"failed","bytesCopied":1048576,"badRanges":[],"mtime":1600000000,"message":"device unresponsive","partialSha256":")" +
                  sha256_hex(a.substr(0, kMiB)) + R"("},)"
                  R"("/vol/gone":{"relativePath":"vol/gone","localPath":"","size":0,"status":"failed","bytesCopied":0,"badRanges":[],"message":"Input/output error"},)"
                  R"("/other/kept.txt":{"relativePath":"other/kept.txt","localPath":"other/kept.txt","size":3,"status":"pending","bytesCopied":0,"badRanges":[]}}})");
    std::vector<std::uint64_t> a_offsets;
    source.on_read = [&](std::string_view path, std::uint64_t offset) {
        if (path == "/vol/a.bin") a_offsets.push_back(offset);
    };
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    // Offset 0 is missing: the first piece was taken from the disk, and even a record marked
    // "failed" keeps its progress.
    EXPECT_EQ(a_offsets, (std::vector<std::uint64_t>{kMiB, 2 * kMiB}));
    expect_all_copied_once();
    std::string text = journal();
    // Records are treated by whether they fall under the selected root. "/vol/gone" does and is
    // not in the listing, so it goes; "/other/kept.txt" does not, so it stays, placed after this
    // run's own records. The start time remains that of the first run.
    EXPECT_EQ(text.find("/vol/gone"), std::string::npos) << "a folder that failed is no file";
    EXPECT_NE(text.find("\"/other/kept.txt\":{"), std::string::npos);
    EXPECT_GT(text.find("\"/other/kept.txt\""), text.find("\"/vol/c.bin\""));
    EXPECT_NE(text.find("\"startedAt\":\"2025-03-07T14:05:09+08:00\""), std::string::npos);
    EXPECT_FALSE(summary->report_path.empty());

    // A file that changed since it was journaled is copied again into its old name.
    source.files["/vol/b.bin"] = {"changed"};
    ASSERT_TRUE(run({"/vol"}));
    EXPECT_EQ(local("vol/b.bin"), "changed");
    EXPECT_NE(log().find("export: vol/b.bin changed since it was journaled (100000 -> 7 bytes), "
                         "copied again"),
              std::string::npos);
}

TEST_F(ExportJournal, ANamePendingForAnEarlierSelectionIsNeverHandedOutAgain) {
    // Both names become "a_b.bin" on a Windows target.
    source.files = {{"/vol/a:b.bin", {pattern_bytes(1000, 4)}},
                    {"/vol/a_b.bin", {pattern_bytes(2000, 5)}}};
    // The first selection is stopped before its copy starts, its record pending.
    sink.hook = [&](const ExportProgress& p) {
        if (!p.is_listing && p.files_total == 1) cancel->store(true);
    };
    ASSERT_TRUE(run({"/vol/a:b.bin"}));
    sink.hook = nullptr;
    cancel->store(false);
    // Nothing on disk holds the name, so only the pending record can keep the second selection
    // from taking it. That selection gets "a_b (1).bin", and the third run returns to the record
    // and its name.
    ASSERT_FALSE(std::filesystem::exists(target / "a_b.bin"));
    ASSERT_TRUE(run({"/vol/a_b.bin"}));
    ASSERT_TRUE(run({"/vol/a:b.bin"}));
    EXPECT_TRUE(local("a_b.bin") == source.files["/vol/a:b.bin"].bytes);
    EXPECT_TRUE(local("a_b (1).bin") == source.files["/vol/a_b.bin"].bytes);
}

TEST_F(ExportJournal, ACleanRunWithCleanUpLeavesNothingBehind) {
    ExportRun r = make_run({"/vol"});
    r.clean_up_when_clean = true;
    auto summary = run_export(std::move(r), sink);
    ASSERT_TRUE(summary);
    // The report would lie in the export folder, which is removed, so no path to it is given.
    EXPECT_TRUE(summary->report_path.empty());
    EXPECT_FALSE(std::filesystem::exists(export_folder_path(target)));

    // A set-aside journal keeps the folder; the next run starts anew beside the first copies.
    std::filesystem::create_directories(export_folder_path(target));
    std::ofstream(export_folder_path(target) / "journal-20250101T000000.json") << "{}";
    // The first run was moved into run_export, so a new one is built and the option, which
    // make_run does not set, has to be set again.
    r = make_run({"/vol"});
    r.clean_up_when_clean = true;
    ASSERT_TRUE(run_export(std::move(r), sink));
    EXPECT_TRUE(std::filesystem::exists(export_folder_path(target)));
    // The cleaning took the journal with it, so nothing links the existing a.bin to an export. It
    // is treated like a file of the user, and the new copy gets a number.
    EXPECT_TRUE(std::filesystem::exists(target / "vol" / "a (1).bin"));
}

TEST_F(ExportJournal, AFileAtACopysNameCountsAsTheCopyOnlyWhenItsBytesProveIt) {
    const std::string a = source.files["/vol/a.bin"].bytes;
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
    };
    // All three changes keep the size at 2621440 bytes. The second touches one byte at 2097157, in
    // the last piece; the third cuts the file to 2590368 bytes and grows it again, which leaves
    // zeros in the last 31072.
    const std::vector<Case> cases = {
        {"another file of the same size",
         [&](const std::filesystem::path& at) {
             std::ofstream(at, std::ios::binary | std::ios::trunc) << pattern_bytes(a.size(), 9);
         }},
        {"the copy changed in place",
         [&](const std::filesystem::path& at) {
             std::fstream copy(at, std::ios::in | std::ios::out | std::ios::binary);
             copy.seekp(2 * kMiB + 5);
             copy.put(static_cast<char>(~a[2 * kMiB + 5]));
         }},
        {"the copy cut and grown again",
         [&](const std::filesystem::path& at) {
             std::filesystem::resize_file(at, a.size() - 31072);
             std::filesystem::resize_file(at, a.size());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart_target();
        // a.bin is verified and at its own name when the kill comes; the journal says pending.
        run_killed_reading("/vol/b.bin");
        const std::filesystem::path at = target / "vol" / "a.bin";
        c.change(at);
        // Its time is the source's, as the copy had it.
        std::filesystem::last_write_time(
            at, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
        const std::string held = local("vol/a.bin");
        auto summary = run({"/vol"});
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->copied_count, 3u);
        EXPECT_TRUE(local("vol/a.bin") == held) << "what was at the name is kept";
        EXPECT_TRUE(local("vol/a (1).bin") == a) << "the copy goes beside it";
        std::string record = journal_record("/vol/a.bin");
        EXPECT_NE(record.find(R"("localPath":"vol/a (1).bin")"), std::string::npos) << record;
        EXPECT_NE(record.find(fmt::format(R"("sha256":"{}")", sha256_hex(a))), std::string::npos)
            << record;
    }
}

TEST_F(ExportJournal, AResumesCheckOfEarlierCopiesShowsProgressAndHearsStop) {
    ASSERT_TRUE(run({"/vol"}));
    const std::string c = source.files["/vol/c.bin"].bytes;
    // Changed since: a check that went on after the stop would give its name up.
    std::ofstream(target / "vol" / "c.bin", std::ios::binary | std::ios::trunc)
        << pattern_bytes(c.size(), 11);
    std::vector<ExportProgress> checking;
    sink.hook = [&](const ExportProgress& p) {
        if (!p.is_checking) return;
        checking.push_back(p);
        // The first report with some bytes checked sets the flag, early enough that the check has
        // most of its work still ahead.
        if (p.bytes_checked > 0) cancel->store(true);
    };
    // Checking reads the copies on disk, so a read from the source means the run went on to
    // copying in spite of the stop.
    source.on_read = [&](std::string_view path, std::uint64_t) { ADD_FAILURE() << path; };
    auto stopped = run({"/vol"});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->completed);
    ASSERT_GE(checking.size(), 2u);
    const std::uint64_t total = a_b_c_bytes();
    EXPECT_EQ(checking.back().bytes_to_check, total);
    EXPECT_LT(checking.back().bytes_checked, total);
    EXPECT_EQ(checking.back().current_item, "vol/a.bin");
    auto shown = export_progress_text(checking.back(), std::chrono::steady_clock::now());
    EXPECT_FALSE(shown.listing);
    EXPECT_GT(shown.fraction, 0.0F);
    EXPECT_LT(shown.fraction, 1.0F);
    EXPECT_TRUE(shown.text.starts_with("正在核对上次复制的文件… ")) << shown.text;
    EXPECT_TRUE(shown.text.ends_with("\nvol/a.bin")) << shown.text;
    // What the stop left unchecked stays as the journal had it.
    EXPECT_NE(journal_record("/vol/c.bin").find(R"("localPath":"vol/c.bin","size":1048699,"status":"copied")"),
              std::string::npos)
        << journal_record("/vol/c.bin");

    hooks_off();
    // Without the stop the check reaches c.bin, finds it changed and makes a new copy beside it,
    // so the earlier stop only put that off.
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->completed);
    EXPECT_TRUE(local("vol/c (1).bin") == c);
}

// Bytes this process has read so far, from any file.
std::uint64_t bytes_read_by_process() {
    // On Linux rchar counts what read calls returned, including data served from the page cache,
    // so it measures hashing even when the disk is not touched. Without that entry the result is
    // 0.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

bool process_has_open(const std::filesystem::path& file) {
    std::error_code ec;
    // Each entry is a link to the open file. A descriptor can be closed by another thread between
    // listing and reading; the error code then leaves an empty path, which matches nothing. The
    // path passed in has to be absolute and free of links to compare equal.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
        if (std::filesystem::read_symlink(fd.path(), ec) == file) return true;
    return false;
}

TEST_F(ExportJournal, AStopWhileAResumedCopysFirstBytesAreHashedAgainEndsTheHashing) {
    constexpr std::uint64_t kUnfinished = 1024 * kMiB;
    source.files = {{"/vol/big.bin", ScriptedFile("", "regular", kUnfinished + 1)}};
    const std::filesystem::path unfinished = target / partial_copy_path("vol/big.bin");
    std::filesystem::create_directories(target / "vol");
    // Growing an empty file to 1 GiB writes no data, so the setup is quick, while hashing it takes
    // long enough to be stopped midway.
    std::ofstream(unfinished).close();
    std::filesystem::resize_file(unfinished, kUnfinished);
    // The digest is not that of the file, so a check that ran to its end would reject the copy.
    // Finding this text unchanged afterwards shows that no verdict was reached.
    const std::string kept = fmt::format(R"("bytesCopied":{},"badRanges":[],"mtime":1600000000,"partialSha256":"{}")",
                                         kUnfinished, std::string(64, 'a'));
    write_journal(R"({"version":1,"sourceBase":"","sourceId":"disk-1","roots":["/vol"],"startedAt":"2025-03-07T14:05:09+08:00","records":{)"
                  R"("/vol/big.bin":{"relativePath":"vol/big.bin","localPath":"vol/big.bin","size":)" +
                  std::to_string(kUnfinished + 1) + R"(,"status":"pending",)" + kept + "}}}");
    source.on_read = [&](std::string_view path, std::uint64_t) { ADD_FAILURE() << path; };
    std::atomic<bool> ended{false};
    std::uint64_t read_before_stop = 0;
    // The thread waits until the run has the unfinished copy open, which is when hashing can be
    // interrupted. The byte count is noted before the flag is set, so whatever is read afterwards
    // counts against the run.
    std::thread stopper([&] {
        while (!ended.load()) {
            if (process_has_open(unfinished)) {
                read_before_stop = bytes_read_by_process();
                cancel->store(true);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto stopped = run({"/vol"});
    // This has to come before join: if the copy was never opened, the thread would otherwise wait
    // forever. After join the plain counter can be read without a lock.
    ended.store(true);
    stopper.join();
    ASSERT_TRUE(cancel->load()) << "the unfinished copy was never opened";
    const std::uint64_t read_after_stop = bytes_read_by_process() - read_before_stop;
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->completed);
    // The bound is 256 MiB, far above what a prompt stop needs and far below the 1 GiB of a
    // hashing that goes on.
    EXPECT_LT(read_after_stop, kUnfinished / 4) << "the hashing went on after the stop";
    // Nothing of the unfinished copy was judged: the record still says what it holds.
    EXPECT_NE(journal_record("/vol/big.bin").find(kept), std::string::npos) << journal_record("/vol/big.bin");
    EXPECT_EQ(std::filesystem::file_size(unfinished), kUnfinished);
}

// Three runs are involved: one killed after finishing a.bin, one stopped while checking it, and
// one that has to accept it. The middle run must not drop what proves the copy good.
TEST_F(ExportJournal, AStopDuringTheCheckKeepsTheProofOfAKilledRunsCopies) {
    const std::string a = source.files["/vol/a.bin"].bytes;
    // a.bin is verified and at its own name when the kill comes; the journal says pending.
    run_killed_reading("/vol/b.bin");
    source.hashes = false;
    sink.hook = [&](const ExportProgress& p) {
        if (p.is_checking && p.bytes_checked > 0) cancel->store(true);
    };
    auto stopped = run({"/vol"});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->completed);
    hooks_off();
    // The source reads worse now: the copy must be taken up on its written-down digest.
    source.faults = {{"/vol/a.bin", 0, a.size(), kReadIoError}};
    int a_reads = 0;
    source.on_read = [&](std::string_view path, std::uint64_t) { a_reads += path == "/vol/a.bin"; };
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(a_reads, 0);
    EXPECT_EQ(summary->copied_count, 3u);
    expect_all_copied_once();
}

TEST_F(ExportJournal, ARenumberedRecordLeavesNoUnfinishedCopyBehind) {
    // An empty file whose name is taken while the export runs: its copy cannot take the name,
    // and the next run gives it a new one.
    source.files["/vol/z.bin"] = {""};
    source.on_read = [&](std::string_view path, std::uint64_t) {
        // The name z.bin was settled before copying began, so a file that appears during the first
        // file's copy takes it unnoticed until the empty copy is due there.
        if (path == "/vol/a.bin") std::ofstream(target / "vol" / "z.bin") << "mine";
    };
    auto first = run({"/vol"});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->failed_count, 1u);
    hooks_off();
    auto summary = run({"/vol"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->copied_count, 4u);
    EXPECT_EQ(summary->failed_count, 0u);
    EXPECT_EQ(local("vol/z.bin"), "mine");
    // Five names and no more: the user's z.bin, its numbered copy and the other three. The
    // unfinished copy of the first run lay under the old name and would show up here had it been
    // left.
    EXPECT_EQ(target_files(), (std::set<std::string>{"vol/a.bin", "vol/b.bin", "vol/c.bin",
                                                     "vol/z.bin", "vol/z (1).bin"}));
}

}  // namespace
}  // namespace apps::testing
