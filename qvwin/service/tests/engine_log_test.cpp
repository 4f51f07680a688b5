/*
 * Checks the engine log through the files it leaves: when it is rotated, how lines are laid out,
 * and that it works without a file. Each test opens a log in its own temporary folder, writes
 * through log_line and reads the result back. is_log_line compares the time stamp by shape only,
 * since its digits change with every run.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "qvwin/service/engine_log.hpp"
#include "qvwin/base/tests/test_support.hpp"

namespace qvwin {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "YYYY-MM-DD hh:mm:ss.mmm [pid] " followed by text.
bool is_log_line(const std::string& line, const std::string& text) {
    // A 'd' stands for any digit; other characters must match exactly. The closing bracket is
    // where the pid text begins, hence the size() - 1 below.
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd [";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    std::string pid = "[" + std::to_string(::getpid()) + "] ";
    return line.compare(shape.size() - 1, pid.size(), pid) == 0 &&
           line.substr(shape.size() - 1 + pid.size()) == text;
}

void write_size(const fs::path& p, std::uintmax_t size) {
    testing::make_sparse(p, size);
}

TEST(EngineLog, RotatesOnlyAboveEightMiB) {
    testing::TempDir dir;
    // One byte above the limit rotates, and the older 10-byte file is replaced. Exactly at the
    // limit, further down, the line is appended and no old file appears.
    write_size(dir.path() / "engine.log", kEngineLogRotateAbove + 1);
    write_size(dir.path() / "engine.old.log", 10);
    {
        auto log = open_engine_log(dir.path(), false);
        log_line(*log, "first");
    }
    EXPECT_EQ(fs::file_size(dir.path() / "engine.old.log"), kEngineLogRotateAbove + 1);
    EXPECT_TRUE(is_log_line(read_all(dir.path() / "engine.log"), "first\r\n"));

    testing::TempDir kept;
    write_size(kept.path() / "engine.log", kEngineLogRotateAbove);
    log_line(*open_engine_log(kept.path(), false), "x");
    EXPECT_GT(fs::file_size(kept.path() / "engine.log"), kEngineLogRotateAbove);
    EXPECT_FALSE(fs::exists(kept.path() / "engine.old.log"));
}

TEST(EngineLog, CreatesFolderKeepsLinesWholeAndSurvivesNoFile) {
    testing::TempDir dir;
    auto folder = dir.path() / "a" / "b";
    auto log = open_engine_log(folder, false);
    log_line(*log, "two\nlines");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) log_line(*log, std::string(100, 'x'));
        });
    for (auto& t : threads) t.join();
    std::string text = read_all(folder / "engine.log");
    EXPECT_NE(text.find("] two\nlines\r\n"), std::string::npos);
    // Skips the two-line entry, which would not match line by line; 7 is the length of
    // "lines\r\n".
    std::istringstream lines(text.substr(text.find("lines\r\n") + 7));
    std::string l;
    int count = 0;
    while (std::getline(lines, l)) {
        // getline removes only the \n, so the \r is still part of the text.
        EXPECT_TRUE(is_log_line(l, std::string(100, 'x') + "\r")) << l;
        ++count;
    }
    // 4 threads times 50 lines; a torn or merged line would fail the shape check or change the
    // count.
    EXPECT_EQ(count, 200);

    // A folder in the way of the file: no log file, the engine goes on.
    testing::TempDir blocked;
    fs::create_directory(blocked.path() / "engine.log");
    auto none = open_engine_log(blocked.path(), true);
    EXPECT_FALSE(none->has_file());
    log_line(*none, "only on standard error");
}

}  // namespace
}  // namespace qvwin
