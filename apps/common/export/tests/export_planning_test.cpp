// Planning: the source base, relative paths, what becomes a record, and local names that never
// clash on a case-insensitive target nor overwrite anything there.
#include "apps/common/export/export_planning.hpp"
#include "apps/common/export/export_texts.hpp"
#include "export_fixture.hpp"

namespace apps::testing {
namespace {

// Checks how chosen source paths become copies with names of their own under the target. Most
// tests fill the fixture's source with paths and contents, run a whole export, then compare the
// copied files, the journal and the report; two call a planning function directly instead.
// Whatever the target already holds must be put there before the run, since new names have to
// avoid it. Where two source names clash, the expectations rest on sort order: the earlier keeps
// its name and the later gets a number.
class ExportPlanning : public ExportTest {};

TEST(ExportSourceBase, CommonParentOfTheRoots) {
    struct Case {
        std::vector<std::string> roots;
        std::string base;
    };
    // A lone root yields its parent, not itself, so the copy keeps the root's own name. Roots with
    // nothing in common, and an empty list, both yield "/".
    for (const Case& c : std::vector<Case>{{{"/vol/a/x.txt", "/vol/a/y.txt"}, "/vol/a"},
                                           {{"/vol/a/x.txt"}, "/vol/a"},
                                           {{"/vol/a/x", "/other/y"}, "/"},
                                           {{"/vol/a/docs", "/vol/a/b/c"}, "/vol/a"},
                                           {{}, "/"}}) {
        EXPECT_EQ(common_parent_path(c.roots), c.base);
    }
}

TEST_F(ExportPlanning, RecordsAndRelativePaths) {
    source.files = {{"/vol/a/docs/x.txt", {"x"}},
                    {"/vol/a/docs/sub/y.txt", {"y"}},
                    {"/vol/a/docs/link", {"", "symlink"}},
                    {"/vol/a/docs/bad", {"", "unreadable"}},
                    {"/other/z.txt", {"z"}}};
    source.unlistable = {"/vol/a/docs/sub"};
    // The two roots share no folder, so the base is "/" and the copies keep their whole source
    // path below the target.
    auto summary = run({"/vol/a/docs", "/other/z.txt"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(local("vol/a/docs/x.txt"), "x");
    EXPECT_EQ(local("other/z.txt"), "z");
    std::string report = read_text(summary->report_path);
    EXPECT_NE(report.find("[skippedUnsupported] vol/a/docs/link \u2014 symlink"), std::string::npos);
    EXPECT_NE(report.find("[failed] vol/a/docs/bad \u2014 stat failed (errno 5)"), std::string::npos);
    EXPECT_NE(report.find("[failed] vol/a/docs/sub \u2014 Input/output error"), std::string::npos);
    // The unreadable file and the unlistable folder make two. The symlink is skipped without
    // counting as a failure, and y.txt is never reached.
    EXPECT_EQ(summary->failed_count, 2u);
    // The folder that could not be listed is no empty folder: the run says so.
    EXPECT_EQ(summary->unread_folder_count, 1u);
    ExportResultText result = export_result_text(*summary, "恢复");
    EXPECT_TRUE(result.text.starts_with("1 个文件夹读不出来")) << result.text;
    EXPECT_FALSE(result.success);
}

TEST_F(ExportPlanning, LocalNamesAreSafeAndNeverClash) {
    std::filesystem::create_directories(target / "pre");
    std::ofstream(target / "pre" / "x.txt") << "mine";
    std::ofstream(target / "pre" / "Y.TXT") << "mine too";
    std::ofstream(target / "pre" / "blocker") << "a file where a folder is wanted";
    struct Case {
        std::string name;
        std::string local;
    };
    // Uppercase sorts before lowercase, so A.txt keeps its name and a.txt becomes "a (1).txt";
    // x.txt and y.txt clash with files already in the target. The number goes before the last
    // extension, hence "a.tar (1).gz". Reserved device names get a leading underscore, and
    // forbidden characters and a trailing dot or space become underscores. dir and DIR keep their
    // names, as the files inside them differ.
    std::vector<Case> cases = {
        {"A.txt", "A.txt"},         {"a.txt", "a (1).txt"},   {"x.txt", "x (1).txt"},
        {"y.txt", "y (1).txt"},     {"CON.txt", "_CON.txt"},  {"com1", "_com1"},
        {"..", "__"},               {"name. ", "name__"},     {"tab\tname", "tab_name"},
        {"a:b?c", "a_b_c"},         {"dir/f", "dir/f"},       {"DIR/g", "DIR/g"},
        {"A.TAR.GZ", "A.TAR.GZ"},   {"a.tar.gz", "a.tar (1).gz"},
    };
    for (const Case& c : cases) source.files["/pre/" + c.name] = {c.name};
    // The target has a plain file called blocker, so the folder for this copy cannot be made. The
    // copy must fail and leave that file as it was.
    source.files["/pre/blocker/inner.txt"] = {"inner"};
    auto summary = run({"/pre"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(local("pre/x.txt"), "mine");
    EXPECT_EQ(local("pre/Y.TXT"), "mine too");
    EXPECT_EQ(local("pre/blocker"), "a file where a folder is wanted");
    std::string text = journal();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The closing quote in the search makes the whole path match, not just its beginning.
        EXPECT_NE(text.find("\"localPath\":\"pre/" + c.local + "\""), std::string::npos);
    }
    EXPECT_NE(read_text(summary->report_path).find("[failed] pre/blocker/inner.txt"),
              std::string::npos);
}

TEST_F(ExportPlanning, NamesATargetFoldsAlikeGetFilesOfTheirOwn) {
    // Each pair is one name to a case-insensitive file system; the second sorts after the first.
    struct Case {
        std::string first;
        std::string second;
        std::string second_local;
    };
    // Lowercasing letter by letter would miss some of these: ß folds to two letters, the ligature
    // to "fi", and the last pair matches one character with two.
    std::vector<Case> cases = {
        {"\u039a\u039f\u03a3\u039c\u039f\u03a3.txt", "\u03ba\u03bf\u03c3\u03bc\u03bf\u03c3.txt",
         "\u03ba\u03bf\u03c3\u03bc\u03bf\u03c3 (1).txt"},
        {"STRASSE.txt", "Stra\u00dfe.txt", "Stra\u00dfe (1).txt"},
        {"FILE.txt", "\ufb01le.txt", "\ufb01le (1).txt"},
        {"S.txt", "\u017f.txt", "\u017f (1).txt"},
        {"\u00b5.txt", "\u03bc.txt", "\u03bc (1).txt"},
        {"\u1f00\u03b9.txt", "\u1f88.txt", "\u1f88 (1).txt"},
    };
    // A folder for each pair keeps the numbering of one pair apart from the others.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string folder = "/f/" + std::to_string(i) + "/";
        source.files[folder + cases[i].first] = {"first"};
        source.files[folder + cases[i].second] = {"second"};
    }
    auto summary = run({"/f"});
    ASSERT_TRUE(summary) << summary.error();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].second);
        std::string folder = "f/" + std::to_string(i) + "/";
        EXPECT_EQ(local(folder + cases[i].first), "first");
        EXPECT_EQ(local(folder + cases[i].second_local), "second");
    }
}

TEST_F(ExportPlanning, NoCopyLandsInTheExportFolder) {
    // Every spelling that a case-insensitive target takes for the export's own folder.
    std::vector<std::string> spellings = {".kestrelvane-export", ".KESTRELVANE-EXPORT",
                                          ".\u212aestrelvane-export"};
    std::vector<std::string> roots;
    // The three renamed folders may still be one folder to the target, so the index in the file
    // name keeps their contents from clashing as well.
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        roots.push_back("/data/" + spellings[i]);
        source.files[roots.back() + "/journal" + std::to_string(i) + ".json"] = {"source journal"};
    }
    auto summary = run(roots);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->copied_count, spellings.size());
    // The export's own journal must still be in its place, not replaced by a source file.
    EXPECT_TRUE(journal().starts_with("{\"version\":1,"));
    for (std::size_t i = 0; i < spellings.size(); ++i)
        EXPECT_EQ(local(spellings[i] + " (1)/journal" + std::to_string(i) + ".json"), "source journal");
}

TEST_F(ExportPlanning, OverLongNamesAreReportedNotTruncated) {
    // 251 letters and ".txt" make 255 bytes, the usual limit for one name. The lowercase name
    // sorts second and would need " (1)", which makes 259, so that copy fails instead of being
    // shortened.
    std::string upper = std::string(251, 'N') + ".txt";
    std::string lower = std::string(251, 'n') + ".txt";
    source.files = {{"/v/" + upper, {"upper"}}, {"/v/" + lower, {"lower"}}};
    auto summary = run({"/v"});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->copied_count, 1u);
    EXPECT_EQ(summary->failed_count, 1u);
    EXPECT_EQ(local("v/" + upper), "upper");
    EXPECT_NE(read_text(summary->report_path).find("File name too long"), std::string::npos);
}

TEST_F(ExportPlanning, EmptyPiecesAreDropped) {
    ExportRun r = make_run({"/vol/a"});
    ExportRecord record;
    record.source_path = "/vol/a//b";
    record.relative_path = "a//b";
    r.this_run.push_back(record);
    // Called without a run, so the doubled slash reaches the naming step exactly as written here.
    assign_local_names(r);
    EXPECT_EQ(r.this_run[0].local_path, "a/b");
}

}  // namespace
}  // namespace apps::testing
