/*
 * Checks the text of the diagnostics bundle and how feedback carries it. The fixture fixes the
 * home folder, language and Windows build that the bundle reports or masks, and the tests write
 * log files with chosen ages into the engine folder. Expected bundles are then compared byte for
 * byte, so order, titles and line ends all count.
 */
#include <gtest/gtest.h>

#include <thread>

#include "apps/common/web/diagnostics_bundle.hpp"
#include "apps/common/web/feedback.hpp"
#include "apps/common/desktop/app_log.hpp"
#include "web_test_support.hpp"

namespace apps {
namespace {

namespace fs = std::filesystem;

class DiagnosticsBundleTest : public testing::WebTest {
protected:
    DiagnosticsBundleTest() {
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        saved_home_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
        ::setenv("HOME", "/home/alice", 1);
        ::setenv("USERPROFILE", "C:\\Users\\alice", 1);
        ::setenv("LANG", "fr_FR.UTF-8", 1);
        // Shows up as the last part of "Windows 10.0.22631" in the bundle's second line.
        set_hklm_text("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", "22631");
    }
    ~DiagnosticsBundleTest() override {
        ::setenv("HOME", saved_home_.c_str(), 1);
        ::unsetenv("USERPROFILE");
        ::unsetenv("LANG");
    }
    fs::path engine_folder() const { return host_.path() / "ProgramData" / "Kestrelvane"; }
    // Sets the modification time explicitly, so the newest-first order doesn't depend on how fast
    // the files were written.
    void write_aged(const fs::path& path, std::string_view text, int minutes_old) {
        testing::write_text_file(path, text);
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_old));
    }

    std::string saved_home_;
};

// The ages 5, 30, 60 and 90 minutes give the order guest, engine, empty, bad. The rotated file and
// the upper-case .LOG are only one minute old and would come first if they were accepted.
TEST_F(DiagnosticsBundleTest, HoldsTheAppLogThenEngineLogsNewestFirst) {
    append_log("opened /home/alice/Pictures/a.jpg and C:\\Users\\alice\\x; /home/alicebob stays");
    write_aged(engine_folder() / "engine.log", "engine line\n", 30);
    write_aged(engine_folder() / "vm" / "guest.log", "guest line", 5);
    write_aged(engine_folder() / "empty.log", "", 60);
    write_aged(engine_folder() / "engine.log.1", "rotated\n", 1);
    write_aged(engine_folder() / "notes.LOG", "upper\n", 1);
    // The lone 0xff byte is not valid UTF-8 and comes out as U+FFFD, the bytes ef bf bd. The
    // literal is split so that the "y" stays clearly apart from the hex escape.
    write_aged(engine_folder() / "bad.log", "x\xff" "y\n", 90);

    std::string bundle = diagnostics_bundle("tidewell");
    std::string app_log = testing::read_text_file(app_log_path());
    ASSERT_FALSE(app_log.empty());
    std::string expected_app_log = app_log;
    // The lengths 12 and 14 are those of the searched texts. The trailing slash keeps
    // /home/alicebob from matching, since only a whole folder name is masked.
    expected_app_log.replace(expected_app_log.find("/home/alice/"), 12, "/home/<user>/");
    expected_app_log.replace(expected_app_log.find("C:\\Users\\alice"), 14, "C:\\Users\\<user>");
    EXPECT_EQ(bundle, "Kestrelvane tidewell 27.1.49.7333 (x86_64)\n"
                      "Windows 10.0.22631 FR\n"
                      "\n===== app.log =====\n" +
                          expected_app_log +
                          "\n===== guest.log =====\nguest line\n"
                          "\n===== engine.log =====\nengine line\n"
                          "\n===== empty.log =====\n"
                          "\n===== bad.log =====\nx\xef\xbf\xbdy\n");
    EXPECT_NE(bundle.find("/home/alicebob stays"), std::string::npos);
}

TEST_F(DiagnosticsBundleTest, LongLogsContributeTheirTail) {
    // 1 MB whose cut falls inside a three-byte character.
    std::string big = std::string(1'000'000 - 153'601, 'a') + "\xe5\xad\x97" + std::string(153'598, 'z');
    write_aged(engine_folder() / "big.log", big, 1);
    std::string bundle = diagnostics_bundle("tidewell");
    std::string title = "\n===== big.log =====\n";
    std::size_t at = bundle.find(title);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(bundle.substr(at + title.size()), std::string(153'598, 'z') + "\n");
}

TEST_F(DiagnosticsBundleTest, FeedbackCarriesTheBundleOnlyWhenGiven) {
    server_->set_handler([](const testing::TestRequest&) { return testing::reply(200, R"({"ticket":"9"})"); });
    write_aged(engine_folder() / "engine.log", "engine line\n", 1);
    std::string bundle = diagnostics_bundle("tidewell");
    auto sent = testing::off_ui_thread([&] {
        // Sent one after the other, so requests[0] is the one with the bundle.
        auto with = send_feedback("tidewell", "bug", "with logs", "", "", bundle);
        auto without = send_feedback("tidewell", "bug", "no logs", "", "", std::nullopt);
        return with.has_value() && without.has_value();
    });
    ASSERT_TRUE(sent);
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    auto with = qvproto::parse_json(requests[0].body);
    ASSERT_TRUE(with);
    EXPECT_EQ(qvproto::get_text_or_empty(*with, "diagnostics"), bundle);
    // Searches the raw body, so even a null or empty member of that name would fail.
    EXPECT_EQ(requests[1].body.find("diagnostics"), std::string::npos);
}

}  // namespace
}  // namespace apps
