// An export from a real rescue: the rescue engine with the stand-in compute service and the
// project's guest image, read through the engine session's guest calls.
#include <gtest/gtest.h>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/export/engine_export_source.hpp"
#include "apps/common/export/export_journal.hpp"
#include "apps/common/export/export_run.hpp"
#include "apps/common/tests/env_guard.hpp"
#include "engine/core/tests/hosted/rescue_engine.hpp"

namespace apps {
namespace {

using engine::testing::file_text;

class NoProgress : public ExportProgressSink {
  public:
    void report_progress(const ExportProgress&) override {}
};

class ExportOnARescue : public engine::testing::RescueEngine {
  protected:
    void SetUp() override { env_.set("LOCALAPPDATA", (host_.path() / "local").string()); }
    testing::EnvGuard env_;
    EngineSession session_ = new_engine_session();
};

TEST_F(ExportOnARescue, CopiesAndVerifiesTheChosenFolder) {
    SKIP_WITHOUT_RESCUES();
    const std::string big(1'500'000, 'q');
    const auto image = make_source("files", {{"docs/big.bin", big}, {"docs/A.txt", "upper"},
                                             {"docs/a.txt", "lower"}}, 24);
    start_engine();
    std::vector<std::string> sources{image.string()};
    ASSERT_TRUE(apps::start_rescue(session_, sources, "", false));
    ASSERT_TRUE(apps::guest_request(session_, qvproto::GuestOp::prepareStorage,
                              {{"policy", "readonly"}, {"lvm", "0"}, {"zfs", "0"}}));
    ASSERT_TRUE(apps::guest_request(session_, qvproto::GuestOp::assembleStorage, {{"policy", "readonly"}}));
    const std::string served = "/run/kestrelvane/rescue/case1";
    auto mounted = apps::guest_request(session_, qvproto::GuestOp::mountExport,
                                 {{"device", "/dev/nbd0"}, {"target", served}, {"fstype", ""},
                                  {"options", "ro"}, {"exposure", "preview"}, {"access", "ro"}});
    if (!mounted && mounted.error().find("is not available in this agent build") != std::string::npos)
        GTEST_SKIP() << mounted.error();
    ASSERT_TRUE(mounted) << mounted.error();

    const std::filesystem::path target = host_.path() / "out";
    std::filesystem::create_directories(target);
    EngineExportSource source(session_);
    std::vector<std::string> roots{served + "/docs"};
    ExportRun run = new_export_run(source, common_parent_path(roots), roots, target, {},
                                   ExportVerification::Destination, nullptr);
    NoProgress sink;
    auto summary = run_export(std::move(run), sink);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->completed);
    EXPECT_EQ(summary->copied_count, 3u);
    EXPECT_EQ(file_text(target / "docs" / "big.bin"), big);
    EXPECT_EQ(file_text(target / "docs" / "A.txt"), "upper");
    EXPECT_EQ(file_text(target / "docs" / "a (1).txt"), "lower");
    apps::stop_rescue(session_);
}

}  // namespace
}  // namespace apps
