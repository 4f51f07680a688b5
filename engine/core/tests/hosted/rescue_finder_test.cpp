// A rescue's folder shown as a read-only drive letter through the stand-in file-system library,
// replaced, taken away, and gone with the rescue.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "qvproto/engine_messages.hpp"

namespace engine::testing {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

// The empty subclass gives these tests a suite name of their own; the engine, the image and the
// request helpers come from RescueEngine.
class RescueFinder : public RescueEngine {};

TEST_F(RescueFinder, ShowsAFolderReadOnlyAsALetterUntilRemovedOrTheRescueEnds) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("finder", {{"docs/note.txt", "the rescued note"}}, 16);
    start_engine();
    auto app = connect();
    auto started = start_rescue(app, image.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log();
    ASSERT_TRUE(prepare_read_only(app, "r1"));
    const std::string target = "/run/kestrelvane/rescue/case1";
    auto mounted = mount_source_read_only(app, "r1", target);
    ASSERT_TRUE(mounted.ok) << mounted.error;

    // The text begins with the mounted folder but climbs out of it, to
    // /run/kestrelvane/rescue/etc. The engine has to refuse it, and its error repeats the path as
    // it was sent.
    auto bad = ask(app, app_request("showRescueInFinder", {}, "r1", {{"path", target + "/../etc"}}));
    EXPECT_EQ(bad.code, status_number(StatusCode::BadRequest));
    EXPECT_EQ(bad.error, "not a guest folder: " + target + "/../etc");

    // A trailing slash is accepted, and finderGuestPath gives it back unchanged.
    auto shown = ask(app, app_request("showRescueInFinder", {}, "r1", {{"path", target + "/"}}));
    ASSERT_TRUE(shown.ok) << shown.error << "\n" << engine_log();
    EXPECT_EQ(shown.rescue("finderPath"), "D:\\");
    EXPECT_EQ(shown.rescue("finderGuestPath"), target + "/");
    const fs::path drive = host_.path() / "drives" / "D";
    EXPECT_EQ(file_text(drive / "docs" / "note.txt"), "the rescued note");
    // Cleared first, so that EROFS can only come from this open. A plain failure would not prove
    // the drive read-only; the errno does.
    errno = 0;
    EXPECT_LT(::open((drive / "new").c_str(), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    EXPECT_NE(engine_log().find("r1: " + target + "/ at D:\\ (read-only)"), std::string::npos) << engine_log();

    // Showing another folder replaces the letter.
    auto again = ask(app, app_request("showRescueInFinder", {}, "r1", {{"path", target + "/docs"}}));
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.rescue("finderPath"), "D:\\");
    // The drive's root is now docs itself, so the note lies at the top and no longer under docs.
    EXPECT_EQ(file_text(drive / "note.txt"), "the rescued note");

    auto removed = ask(app, app_request("removeRescueFromFinder", {}, "r1"));
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(removed.rescue("finderPath"), "");
    EXPECT_FALSE(mounted_at(drive));
    EXPECT_NE(engine_log().find("r1: drive letter D:\\ removed"), std::string::npos);

    // Shown once more so that stopRescue has a mounted letter to take down. Without this step the
    // last check would hold already, because of the removal above.
    ASSERT_TRUE(ask(app, app_request("showRescueInFinder", {}, "r1", {{"path", target}})).ok);
    EXPECT_TRUE(mounted_at(drive));
    ASSERT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(no_vm_left());
    EXPECT_FALSE(mounted_at(drive));
}

}  // namespace
}  // namespace engine::testing
