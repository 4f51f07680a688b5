// Rescue roads of the hosted VM past a plain ext4 source: an NTFS volume opened read-only (through
// ntfs-3g where this kernel has no ntfs3) and read byte for byte, and a deleted ext4 file the
// guest's recovery program brings back into the workspace. Both sources keep their bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "engine/core/tests/hosted/kernel_disks.hpp"

namespace engine::testing {
namespace {

using qvproto::GuestOp;

// Makes two disk images, gives both to one rescue and works through its guest. The order of the
// sources ties the parts together: the NTFS image comes first and is mounted and read, the ext4
// image comes second and is the /dev/nbd1 that the recovery job reads. The job's result lands in
// the workspace folder, where the host compares it with the text that was deleted. Both images are
// checked for changes only after the rescue has stopped.
class VolumeRoads : public RescueEngine {};

TEST_F(VolumeRoads, AnNtfsVolumeReadsReadOnlyAndADeletedExt4FileComesBack) {
    SKIP_WITHOUT_RESCUES();
    if (std::system("command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null && "
                    "command -v debugfs >/dev/null") != 0)
        GTEST_SKIP() << "needs ntfs-3g, its mkntfs and e2fsprogs to make the disks";
    const fs::path work = host_.path() / "work";
    const fs::path images = host_.path() / "images";
    const fs::path workspace = host_.path() / "results" / "ws";
    fs::create_directories(work);
    fs::create_directories(workspace);
    // 118,890 bytes in the end: 3,000 lines of 36 fixed characters plus 10,890 digits. At 65,536
    // bytes a request the read below needs at least two pieces, so offsets past zero are used too.
    std::string report;
    for (int i = 0; i < 3000; ++i) report += fmt::format("line {} of the report kept on windows\n", i);
    std::string gone;
    for (int i = 0; i < 400; ++i) gone += fmt::format("line {} of the deleted report\n", i);
    const fs::path ntfs = images / "ntfs.img";
    const fs::path deleted = images / "deleted.img";
    ASSERT_EQ(make_ntfs_disk(work, ntfs, "KVNTFS",
                             {{"Users/kv/report.txt", report}, {"readme.txt", "on an ntfs volume\n"}}),
              "");
    ASSERT_EQ(make_ext4_with_deleted_file(work, deleted, "undeleted", {{"kept.txt", "kept\n"}},
                                          {{"gone.txt", gone}}),
              "");
    // Made once the images are complete and before the engine starts, so building them does not
    // count as a change.
    SourceUnchanged ntfs_unchanged(ntfs);
    SourceUnchanged deleted_unchanged(deleted);
    start_engine();
    auto app = connect();
    auto started = start_rescue(app, ntfs.string() + "\n" + deleted.string() + "\n", {}, workspace.string());
    ASSERT_TRUE(started.ok) << started.error << "\n" << engine_log();
    auto guest = [&](GuestOp op, const qvproto::TextMap& form) { return ask_guest(app, "r1", op, form); };
    ASSERT_TRUE(prepare_read_only(app, "r1"));

    const std::string target = "/run/kestrelvane/rescue/ntfs";
    auto mounted = mount_source_read_only(app, "r1", target);
    ASSERT_TRUE(mounted.ok) << mounted.error << "\n" << engine_log();
    // Only four letters are compared, so a longer name such as ntfs3 passes as well.
    EXPECT_EQ(mounted.guest_form()["last_fstype"].substr(0, 4), "ntfs") << mounted.guest_body();
    EXPECT_EQ(mounted.guest_form()["last_label"], "KVNTFS");
    auto listing = guest(GuestOp::listDirectory, {{"path", target + "/Users/kv"}});
    ASSERT_TRUE(listing.ok) << listing.error;
    EXPECT_NE(listing.guest_body().find("report.txt"), std::string::npos) << listing.guest_body();
    std::string read;
    while (read.size() < report.size()) {
        // A piece may be shorter than asked for, so the next offset is the count already read: 0,
        // then 65536 if the first piece is full.
        auto piece = guest(GuestOp::readFile, {{"length", "65536"},
                                               {"offset", std::to_string(read.size())},
                                               {"path", target + "/Users/kv/report.txt"}});
        ASSERT_TRUE(piece.ok) << piece.error;
        // An empty piece would leave the offset where it is and the loop without an end.
        ASSERT_FALSE(piece.guest_body().empty());
        read += piece.guest_body();
    }
    EXPECT_TRUE(read == report) << "the bytes read differ from the file";
    auto refused = guest(GuestOp::createDirectory, {{"path", target + "/new"}});
    // A refusal may be a failed answer or an answer with a non-zero statusCode; only ok together
    // with 0 counts as a write.
    EXPECT_FALSE(refused.ok && refused.guest_number("statusCode") == 0) << "the read-only volume took a write";

    auto job = guest(GuestOp::startJob, {{"device", "/dev/nbd1"},
                                         {"image", "/run/kestrelvane/host-share/undelete.img"},
                                         {"kind", "recover"},
                                         {"mode", "undelete"},
                                         {"types", ""}});
    ASSERT_TRUE(job.ok) << job.error;
    qvproto::TextMap status;
    ASSERT_TRUE(wait_until(
        [&] {
            status = guest(GuestOp::jobStatus, {}).guest_form();
            // A failed job ends the wait as well, so the state is checked again below.
            return status["state"] != "running";
        },
        60s));
    EXPECT_EQ(status["state"], "finished") << status["log_tail"];
    // debugfs reads the file out of the result image without mounting it.
    EXPECT_TRUE(shell_output("debugfs -R 'cat /gone.txt' '" + (workspace / "undelete.img").string() +
                             "' 2>/dev/null") == gone)
        << "the deleted file differs: " << status["log_tail"];

    ASSERT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(no_vm_left());
    const std::string log = engine_log();
    ntfs_unchanged.expect_held(log);
    deleted_unchanged.expect_held(log);
}

}  // namespace
}  // namespace engine::testing
