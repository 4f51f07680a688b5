// Test support: a target folder, a private log folder and a run over a scripted source.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/export/export_journal.hpp"
#include "apps/common/export/export_run.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "qvwin/base/tests/test_support.hpp"
#include "scripted_source.hpp"

namespace apps::testing {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ExportTest : public ::testing::Test {
  protected:
    qvwin::testing::TempDir dir;
    EnvGuard env;
    LanguageGuard language;
    ScriptedSource source;
    RecordingSink sink;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::filesystem::path target = dir.path() / "target";

    void SetUp() override {
        env.set("LOCALAPPDATA", (dir.path() / "local").string());
        env.set("TZ", "UTC0");
        ::tzset();
        set_app_folder_name("Recovery");
        current_language = 0;
        std::filesystem::create_directories(target);
    }
    void TearDown() override { ::tzset(); }

    ExportRun make_run(std::vector<std::string> roots,
                       ExportVerification verification = ExportVerification::Destination) {
        ExportRun run = new_export_run(source, common_parent_path(roots), roots, target, {},
                                       verification, cancel);
        export_set_source_id(run, "disk-1");
        return run;
    }
    std::expected<ExportSummary, LocalText> run(
        std::vector<std::string> roots,
        ExportVerification verification = ExportVerification::Destination) {
        return run_export(make_run(std::move(roots), verification), sink);
    }
    std::string local(const std::string& relative) { return read_text(target / relative); }
    // Every file under the target, the export folder left out.
    std::set<std::string> target_files() {
        std::set<std::string> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
            std::string relative = std::filesystem::relative(entry.path(), target).string();
            if (entry.is_regular_file() && !relative.starts_with(".kestrelvane-export"))
                out.insert(relative);
        }
        return out;
    }

    // One record of the journal as text, up to the end of its object.
    std::string journal_record(std::string_view source_path) {
        std::string text = journal();
        std::size_t at = text.find(fmt::format("\"{}\":{{", source_path));
        if (at == std::string::npos) return {};
        return text.substr(at, text.find('}', at) - at);
    }

    // Runs the export in a child that is killed when it first reads the file (from that offset
    // on): every file before it is verified and at its own name, and the journal has not said so
    // yet.
    void run_killed_reading(std::string_view path, std::uint64_t from = 0) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            source.on_read = [path, from](std::string_view read, std::uint64_t offset) {
                if (read == path && offset >= from) ::raise(SIGKILL);
            };
            (void)run({"/vol"});
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << path;
    }
    std::string journal() { return read_text(export_journal_path(target)); }
    std::string log() {
        return read_text(dir.path() / "local" / "Kestrelvane" / "Recovery" / "app.log");
    }
};

}  // namespace apps::testing
