// Test support: a target folder, a private log folder and a run over a scripted source.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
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
    std::expected<ExportSummary, std::string> run(
        std::vector<std::string> roots,
        ExportVerification verification = ExportVerification::Destination) {
        return run_export(make_run(std::move(roots), verification), sink);
    }
    std::string local(const std::string& relative) { return read_text(target / relative); }
    std::string journal() { return read_text(export_journal_path(target)); }
    std::string log() {
        return read_text(dir.path() / "local" / "Kestrelvane" / "Recovery" / "app.log");
    }
};

}  // namespace apps::testing
