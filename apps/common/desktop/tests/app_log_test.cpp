// The application log (writing, rotation, no secrets) and the shell helpers, which start
// recording stand-ins for the opener and the file manager put first on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/desktop_system.hpp"
#include "apps/common/desktop/log_secrets.hpp"
#include "apps/common/desktop/shell_helpers.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"

namespace apps {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class AppLog : public ::testing::Test {
  protected:
    qvwin::testing::TempHostRoot dir;
    testing::EnvGuard env;
    // Spells out the expected path by hand instead of asking app_data_dir(), so a wrong folder
    // there makes the tests fail.
    std::filesystem::path log_dir() const {
        return dir.path() / "local" / "Kestrelvane" / "Recovery";
    }
    void SetUp() override {
        env.set("LOCALAPPDATA", (dir.path() / "local").string());
        env.set("TZ", "UTC0");
        ::tzset();
        set_app_folder_name("Recovery");
    }
    void TearDown() override { ::tzset(); }
};

TEST_F(AppLog, DataFolder) {
    set_app_folder_name("App");
    EXPECT_EQ(app_data_dir(), dir.path() / "local" / "Kestrelvane" / "App");
    // Nothing in this test makes the folder itself, so the helpers must have created it.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "local" / "Kestrelvane" / "App"));
    // Without LOCALAPPDATA the folder is built from USERPROFILE plus AppData/Local; with both gone
    // there is no folder at all.
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("USERPROFILE", (dir.path() / "profile").string());
    EXPECT_EQ(app_data_dir(), dir.path() / "profile" / "AppData" / "Local" / "Kestrelvane" / "App");
    env.set("USERPROFILE", std::nullopt);
    EXPECT_EQ(app_data_dir(), std::nullopt);
    append_log("nowhere to go");  // nothing happens, nothing fails
}

TEST_F(AppLog, WritesRotatesAndTrims) {
    append_log("first line\nwith a second");
    std::string text = read_text(log_dir() / "app.log");
    // 20 is the 19-character time stamp and one space; 25 is the 24 characters of the message, its
    // inner line feed included, and the closing line feed.
    ASSERT_EQ(text.size(), 20u + 25u);
    EXPECT_EQ(text.substr(19), " first line\nwith a second\n");
    EXPECT_EQ(text[4], '-');
    struct stat st {};
    ASSERT_EQ(::stat((log_dir() / "app.log").c_str(), &st), 0);
    // The log is readable and writable by its owner only; the mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Exactly 4 MiB is appended to; one byte more moves it aside first, replacing the old one.
    std::ofstream(log_dir() / "app.log.1") << "oldest";
    // The temporary stream is closed at the end of the statement, so the file has its full size
    // before append_log looks at it.
    std::ofstream(log_dir() / "app.log", std::ios::trunc) << std::string(kLogRotateBytes, 'x');
    append_log("still here");
    EXPECT_GT(std::filesystem::file_size(log_dir() / "app.log"), kLogRotateBytes);
    EXPECT_EQ(read_text(log_dir() / "app.log.1"), "oldest");
    append_log("fresh");
    // The rotated file holds the filler and the "still here" line: 20 for stamp and space, 10 for
    // the text, 1 for the line feed, so 31 more. The text "oldest" is gone.
    EXPECT_EQ(std::filesystem::file_size(log_dir() / "app.log.1"), kLogRotateBytes + 31);
    EXPECT_EQ(read_text(log_dir() / "app.log").substr(19), " fresh\n");

    // Lines of several threads are all kept, none torn.
    std::vector<std::thread> threads;
    // The threads share one log file without any lock of their own, so append_log has to keep
    // their lines apart.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                append_log("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    std::istringstream lines(read_text(log_dir() / "app.log"));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // A torn or merged line would most likely lack the space at index 19 that follows the time
        // stamp.
        EXPECT_EQ(line.size() > 20 && line[19] == ' ', true) << line;
        ++count;
    }
    // 4 threads with 50 lines give 200, and the "fresh" line from before makes 201.
    EXPECT_EQ(count, 201);
}

// The program's own message keeps its line feeds (above); a name from a disk or an engine's
// text filled into a line cannot start a line of its own.
TEST_F(AppLog, FieldsFromOutsideCannotForgeALine) {
    // The name carries a line feed and then something shaped like a time stamp, which would pass
    // for a real entry if it were written raw.
    const std::string name = "a\n2026-01-01 00:00:00 forged.jpg";
    log_line("thumbnail of {}: {} ({} bytes, {})", name,
             std::string_view("no such file\r\nsecond"), 12,
             std::filesystem::path("/dest/x\x7F\ty"));
    std::string text = read_text(log_dir() / "app.log");
    // The one line feed left is the end of the entry; those in the arguments came out as the four
    // visible characters \x0A.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(text.substr(19),
              " thumbnail of a\\x0A2026-01-01 00:00:00 forged.jpg: no such file\\x0D\\x0Asecond "
              "(12 bytes, /dest/x\\x7F\\x09y)\n");
}

TEST_F(AppLog, SecretsNeverReachTheLog) {
    auto fields = collect_request_fields({{"device", "/dev/sdb"},
                                          {"key", "k-123"},
                                          {"Key", "shown"},
                                          {"keys", "shown"},
                                          {"passphrase", "p-456"},
                                          {"recoveryKey", "r-789"}});
    // Fields keep their order, so the index tells which input is meant. The name has to match
    // exactly, case included: "key" is masked, while "Key" and "keys" keep their values.
    EXPECT_EQ(fields[1].second, "…");
    EXPECT_EQ(fields[2].second, "shown");
    EXPECT_EQ(fields[3].second, "shown");
    EXPECT_EQ(fields[4].second, "…");
    EXPECT_EQ(fields[5].second, "…");

    // These lines vary how a value is written: a query string, quoted JSON with escaped quotes
    // inside, spaces around the equals sign, a colon, and a bare JSON value. A masker that stopped
    // at the first escaped quote would leave the word "quotes" behind, which is why that word is
    // searched for below.
    append_log("guest unlockVolume device=/dev/sdb&key=TOPSECRET1&mode=ro");
    append_log(
        "request {\"passphrase\":\"TOPSECRET2 with \\\"quotes\\\"\",\"device\":\"/dev/sdc\"}");
    append_log("unlock password = TOPSECRET3, recoveryKey:TOPSECRET4");
    append_log("monkey=visible keyring=visible");
    // The value contains a space, a comma and brackets, and the mask must run on to the ampersand.
    // "SECRET5" is searched for on its own because the space splits it from "TOP".
    append_log("unlock key=TOP SECRET5,TOPSECRET6 (x)&device=/dev/sdd");
    append_log("request {\"recoveryKey\":123456-TOPSECRET7,\"device\":\"/dev/sde\"}");
    std::string text = read_text(log_dir() / "app.log");
    for (std::string_view secret :
         {"TOPSECRET1", "TOPSECRET2", "quotes", "TOPSECRET3", "TOPSECRET4", "SECRET5",
          "TOPSECRET6", "TOPSECRET7"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // Masking must not swallow what follows the value: the next query field or the next JSON
    // member stays readable.
    EXPECT_NE(text.find("device=/dev/sdb&key=…&mode=ro"), std::string::npos) << text;
    EXPECT_NE(text.find("\"device\":\"/dev/sdc\""), std::string::npos) << text;
    EXPECT_NE(text.find("unlock key=…&device=/dev/sdd"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"recoveryKey\":…,\"device\":\"/dev/sde\"}"), std::string::npos) << text;
    // "monkey" and "keyring" merely contain "key", so their values stay.
    EXPECT_NE(text.find("monkey=visible keyring=visible"), std::string::npos);
}

TEST(TimeZoneOffset, EachInstantItsOwnOffset) {
    testing::EnvGuard env;
    // In this notation the number counts hours west of Greenwich: EST is 5 behind, and EDT applies
    // from the second Sunday of March to the first Sunday of November.
    env.set("TZ", "EST5EDT,M3.2.0,M11.1.0");
    ::tzset();
    EXPECT_EQ(utc_offset_seconds_at(1782907200), -14400);  // July: daylight saving
    EXPECT_EQ(utc_offset_seconds_at(1768478400), -18000);  // January
    // The minus sign means east here, so CST-8 is 8 hours ahead: 8 * 3600 = 28800.
    env.set("TZ", "CST-8");
    ::tzset();
    EXPECT_EQ(utc_offset_seconds(), 28800);
    // The year of this instant does not fit the calendar structure of the C library, yet the
    // offset of the zone is still expected.
    EXPECT_EQ(utc_offset_seconds_at(std::numeric_limits<std::int64_t>::min()), 28800);
    env.set("TZ", std::nullopt);
    ::tzset();
}

// Recording stand-ins for xdg-open and dbus-send: each appends its arguments, one per line,
// to a file named after it, and exits with the status in <name>.status (0 when missing).
class Shell : public AppLog {
  protected:
    std::filesystem::path bin;
    void SetUp() override {
        // The base setup comes first; without it the Shell tests would have neither the log folder
        // nor the fixed environment.
        AppLog::SetUp();
        bin = dir.path() / "bin";
        std::filesystem::create_directories(bin);
        for (const char* tool : {"xdg-open", "dbus-send"}) {
            std::filesystem::path script = bin / tool;
            // The script collects the arguments in a .tmp file and renames it when complete, so a
            // polling test cannot read half a list. The closing "--" line shows where the
            // arguments end.
            std::ofstream(script)
                << "#!/bin/sh\nout=\"$(dirname \"$0\")/" << tool
                << ".calls\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
                   "printf -- '--\\n' >> \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n"
                   "exit $(cat \"$(dirname \"$0\")/"
                << tool << ".status\" 2>/dev/null || echo 0)\n";
            std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        }
        env.set("PATH", bin.string() + ":/usr/bin:/bin");
    }
    // The arguments of the tool's last run, waiting for it to have run.
    std::optional<std::string> calls(const char* tool, bool expect_run = true) {
        // Waiting for a run that must not happen always costs the full second, so that wait is
        // kept shorter than the one for an expected run.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(expect_run ? 10 : 1);
        while (std::chrono::steady_clock::now() < until) {
            // The file is not removed after reading, so a later call in the same test returns at
            // once with what is there.
            if (std::filesystem::exists(bin / (std::string(tool) + ".calls")))
                return read_text(bin / (std::string(tool) + ".calls"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
};

TEST_F(Shell, OpensOnlyPlainHttpsAddresses) {
    for (std::string_view refused :
         {"http://example.com/", "HTTPS://example.com/", "https://a b", "https://a\"b",
          "https://a\tb", "https://a\u00A0b", "https://a\u0085b", "mailto:x@example.com",
          "file:///etc/passwd", "-https://x"})
        shell_open(refused);
    EXPECT_EQ(calls("xdg-open", false), std::nullopt);
    std::string text = read_text(log_dir() / "app.log");
    // The refused address is logged in quotes with its own quotes and control characters escaped,
    // so it stays on one line.
    EXPECT_NE(text.find("open_url refused: \"http://example.com/\""), std::string::npos);
    EXPECT_NE(text.find("open_url refused: \"https://a\\\"b\""), std::string::npos);
    EXPECT_NE(text.find("open_url refused: \"https://a\\x09b\""), std::string::npos);

    // The ampersand and $(reboot) must reach the opener unchanged as a single argument, which
    // shows that no shell interprets the address.
    shell_open("https://help.kestrelvane.com/en/guide/?q=a&b=$(reboot)");
    EXPECT_EQ(calls("xdg-open"), "https://help.kestrelvane.com/en/guide/?q=a&b=$(reboot)\n--\n");
}

TEST_F(Shell, ShowsAFileInTheFileManagerElseItsFolder) {
    // The comma matters most in this name: dbus-send splits array elements at commas, so it has to
    // arrive as %2C.
    std::filesystem::path file = dir.path() / "found, 1 & 'x'.jpg";
    std::ofstream(file) << "x";
    ASSERT_TRUE(open_in_explorer(file.string()).has_value());
    std::string shown = *calls("dbus-send");
    EXPECT_NE(shown.find("org.freedesktop.FileManager1.ShowItems\narray:string:file://"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("found%2C%201%20%26%20%27x%27.jpg\nstring:\n"), std::string::npos)
        << shown;
    EXPECT_EQ(calls("xdg-open", false), std::nullopt);

    // With dbus-send now failing, the helper must fall back to opening the folder that holds the
    // file.
    std::ofstream(bin / "dbus-send.status") << "1";
    ASSERT_TRUE(open_in_explorer(file.string()).has_value());
    std::string opened = *calls("xdg-open");
    EXPECT_EQ(opened, "file://" + dir.path().string() + "\n--\n");

    // This folder is not created, so neither tool can be found and the error is the plain ENOENT.
    env.set("PATH", (dir.path() / "empty").string());
    EXPECT_EQ(open_in_explorer(file.string()).error(), ENOENT);
}

TEST_F(Shell, OpensDataFilesButNeverPrograms) {
    std::filesystem::path files = dir.path() / "found";
    std::filesystem::create_directories(files);
    for (const char* name :
         {"run.sh", "app.desktop", "setup.exe", "link.lnk", "tool", "script.py", "page.html"}) {
        std::ofstream(files / name) << "#!/bin/sh\n";
        auto opened = open_data_file(files / name);
        ASSERT_FALSE(opened.has_value()) << name;
        EXPECT_EQ(opened.error().kind, ShellError::Kind::RefusedType) << name;
    }
    // A link that looks like a picture but names a program is judged by what it names.
    std::filesystem::create_symlink(files / "app.desktop", files / "holiday.jpg");
    EXPECT_EQ(open_data_file(files / "holiday.jpg").error().kind, ShellError::Kind::RefusedType);
    // A folder and a missing file are reported as NotAFile, which callers can tell apart from a
    // refused type.
    EXPECT_EQ(open_data_file(files).error().kind, ShellError::Kind::NotAFile);
    EXPECT_EQ(open_data_file(files / "missing.jpg").error().kind, ShellError::Kind::NotAFile);
    EXPECT_EQ(calls("xdg-open", false), std::nullopt);

    // The upper-case extension is accepted. The tool receives the full path, so the dash of the
    // name does not stand at the start of the argument, where it would read as an option.
    std::ofstream(files / "-photo.JPG") << "jpeg";
    ASSERT_TRUE(open_data_file(files / "-photo.JPG").has_value());
    EXPECT_EQ(calls("xdg-open"), (files / "-photo.JPG").string() + "\n--\n");
    // None of these files exist: the check goes by the name alone.
    for (const char* name :
         {"a.pdf", "a.docx", "a.mp4", "a.flac", "a.zip", "a.txt", "a.csv", "a.webp"})
        EXPECT_TRUE(is_openable_data_file(name)) << name;
}

}  // namespace
}  // namespace apps
