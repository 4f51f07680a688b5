// The legacy form of mountExport and unmountExport: the rescue road's read-only volume shown at
// its target, and every refusal before anything is mounted.
#include <gtest/gtest.h>

#include <string>

#include "agent_harness.hpp"
#include "mount_fixtures.hpp"
#include "qvproto/guest_frame.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

constexpr auto kMount = static_cast<std::uint16_t>(qvproto::GuestOp::mountExport);
constexpr auto kUnmount = static_cast<std::uint16_t>(qvproto::GuestOp::unmountExport);
constexpr auto kListDetailed = static_cast<std::uint16_t>(qvproto::GuestOp::listDirectoryDetailed);
constexpr auto kReadFile = static_cast<std::uint16_t>(qvproto::GuestOp::readFile);
constexpr const char* kTarget = "/run/kestrelvane/rescue/case1";

// Owns the scratch folder and the fake tools. A test declares it before its loop device and agent,
// so that it is destroyed after them and the files stay in place while they are used.
struct ExportAgent {
    std::string dir = make_temp_dir("export");
    std::string fakes = make_fake_bin(storage_fakes());
    ~ExportAgent() { run_shell("rm -rf '" + dir + "' '" + fakes + "'"); }
    // Builds a 32 MiB volume from a small tree: a file at the top, one in docs, and a symbolic
    // link to the latter. The name "vol" gives the folder vol-files and the image vol.img side by
    // side in dir. Returns an empty string when the image could not be made, which the caller has
    // to check.
    std::string image(const std::string& name, const std::string& fstype, const std::string& label) {
        std::string content = dir + "/" + name + "-files";
        run_shell("mkdir -p '" + content + "/docs' && printf 'hello rescue' > '" + content + "/docs/note.txt' && "
                  "printf 'top' > '" + content + "/top.txt' && ln -s docs/note.txt '" + content + "/link'");
        std::string path = dir + "/" + name + ".img";
        return make_volume_image(path, fstype, 32, label, content) ? path : "";
    }
    AgentOptions options(const std::vector<std::string>& devices) {
        AgentOptions o;
        o.fake_bin = fakes;
        o.devices = devices;
        return o;
    }
};

// Maps each entry's name to its type, leaving out records without a name. A record with no type
// yields an empty string, which then fails the comparison in the test.
std::map<std::string, std::string> names_of(const Reply& listing) {
    std::map<std::string, std::string> out;
    for (auto& record : listing.records()) {
        if (record.count("name") != 0) out[record["name"]] = record["type"];
    }
    return out;
}

// Follows one volume through mount, listing, reading and unmount, then compares the image's hash
// with the one taken at the start.
TEST(LegacyExport, ReadOnlyVolumeListsThroughItsTargetAndTheImageStaysUnchanged) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ExportAgent s;
    std::string image = s.image("vol", "ext4", "rescue_ext");
    ASSERT_FALSE(image.empty());
    // Taken before the loop device exists, so that anything written through the device later would
    // show.
    std::string before = sha256_of(image);
    {
        // The inner block makes the order of the end certain: client, agent, then loop device are
        // gone before the image is hashed again.
        TestLoop loop(image);
        ASSERT_TRUE(loop.ok());
        AgentProcess agent(s.options({loop.path()}));
        GuestClient c = agent.connect();

        // fstype is left empty on purpose: the checks below expect ext4 in the reply, so the type
        // has to be found from the volume itself.
        Reply mounted = c.call(kMount, {{"access", "ro"}, {"device", loop.path()}, {"exposure", "preview"},
                                        {"fstype", ""}, {"options", "ro"}, {"target", kTarget}});
        ASSERT_EQ(mounted.status, 0u) << mounted.message() << agent.log();
        auto form = mounted.form();
        EXPECT_EQ(form["message"], "export mounted");
        EXPECT_EQ(form["last_output"], "mounted " + loop.path() + " (ext4) read-only on " + kTarget +
                                           " via synthetic export root (ro, preview)");
        EXPECT_EQ(form["last_label"], "rescue_ext");
        EXPECT_EQ(form["last_fstype"], "ext4");
        EXPECT_EQ(form["last_target"], kTarget);
        EXPECT_EQ(form["export_readonly_fallback"], "0");
        // TestLoop attaches the device writable, so a read-only flag seen here was set by the
        // mount.
        EXPECT_TRUE(loop.read_only()) << "the device is marked read-only while mounted";

        Reply root = c.call(kListDetailed, {{"path", kTarget}});
        ASSERT_EQ(root.status, 0u) << root.message();
        auto names = names_of(root);
        EXPECT_EQ(names["docs"], "directory");
        EXPECT_EQ(names["top.txt"], "regular");
        // Only the link's presence is checked, not the type it is listed with.
        EXPECT_EQ(names.count("link"), 1u);
        Reply inner = c.call(kListDetailed, {{"path", std::string(kTarget) + "/docs"}});
        EXPECT_EQ(names_of(inner).count("note.txt"), 1u) << inner.body;
        // Asks for far more than the file holds: the body has to be exactly its 12 bytes, without
        // padding.
        Reply data = c.call(kReadFile, {{"length", "4096"}, {"path", std::string(kTarget) + "/docs/note.txt"}});
        ASSERT_EQ(data.status, 0u) << data.message();
        EXPECT_EQ(data.body, "hello rescue");

        Reply unmounted = c.call(kUnmount, {{"target", kTarget}});
        ASSERT_EQ(unmounted.status, 0u) << unmounted.message();
        EXPECT_EQ(unmounted.form()["message"], "export unmounted");
        EXPECT_EQ(unmounted.form()["last_output"], std::string("unmounted ") + kTarget);
        // The target reported after the mount has to be cleared again by the unmount.
        EXPECT_EQ(unmounted.form()["last_target"], "");
        EXPECT_FALSE(loop.read_only()) << "the read-only mark goes with the mount";
        // The same folder listed successfully above, so this refusal shows that the volume is
        // really gone from the target.
        EXPECT_EQ(c.call(kListDetailed, {{"path", std::string(kTarget) + "/docs"}}).status, 13u);
    }
    EXPECT_EQ(sha256_of(image), before) << "a read-only mount wrote to the volume";
}

}  // namespace
}  // namespace vellumd::testing
