// Assembly, image attach and md re-creation with fake md, LVM, device-mapper and dm-crypt tools.
#include <cerrno>
#include <gtest/gtest.h>

#include <string>

#include "agent_harness.hpp"
#include "qvproto/guest_frame.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

// Sends requests to a running agent process and checks both its replies and the command lines it
// gave to the fake tools. StorageAgent sets up the share, the fakes, the agent and a connected
// client for each test. A fake's behaviour is changed by writing an answer file into the fakes
// directory, and its calls are read back from a log there. Requests within a test build on each
// other: a read-only prepare locks the policy for the rest of the session, and attached images
// stay attached for later steps.
constexpr auto kPrepare = static_cast<std::uint16_t>(qvproto::GuestOp::prepareStorage);
constexpr auto kAssemble = static_cast<std::uint16_t>(qvproto::GuestOp::assembleStorage);
constexpr auto kAttachImage = static_cast<std::uint16_t>(qvproto::GuestOp::attachImage);
constexpr auto kMdRecreate = static_cast<std::uint16_t>(qvproto::GuestOp::mdRecreate);
constexpr auto kProbe = static_cast<std::uint16_t>(qvproto::GuestOp::probeStorage);
constexpr const char* kShare = "/run/kestrelvane/host-share";

// Member order matters, because members are initialised in the order declared: options() reads
// share and fakes, so both must come before agent, and client needs an agent to connect to.
struct StorageAgent {
    std::string share = make_temp_dir("share");
    std::string fakes = make_fake_bin(storage_fakes());
    AgentProcess agent;
    GuestClient client;
    StorageAgent() : agent(options()), client(agent.connect()) {}
    ~StorageAgent() { run_shell("rm -rf '" + share + "' '" + fakes + "'"); }
    AgentOptions options() {
        AgentOptions o;
        o.fake_bin = fakes;
        // The agent sees the host directory under kShare, so tests create files through share but
        // name them to the agent by their kShare path.
        o.binds = {{share, kShare}};
        return o;
    }
    std::string calls() { return calls_of(fakes); }
    // Removes the log so that a later search cannot match a call from an earlier step.
    void clear_calls() { run_shell("rm -f '" + fakes + "/calls.log'"); }
};

TEST(StorageAssembly, ReadWriteFailuresAndReadOnlyDefaults) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    StorageAgent s;
    GuestClient& c = s.client;

    Reply ignored = c.call(kAssemble, {{"overlay", "1"}});
    ASSERT_EQ(ignored.status, 0u) << ignored.message();
    EXPECT_NE(ignored.form()["log"].find("[overlay] ignored: overlays are only used for read-only sessions"),
              std::string::npos);
    EXPECT_NE(s.calls().find("mdadm --assemble --scan --config=/run/kestrelvane/mdadm.conf\n"), std::string::npos);
    EXPECT_EQ(ignored.form()["last_output"], "storage assembled (readwrite): mdadm=0 lvm=0 overlays=0 zfs_pools=0");

    // This answer stays in place for the requests below, which is why the read-only run further
    // down reports mdadm=2. Under read-write the same failure ends the request, with the tool's
    // own line in the message.
    write_file(s.fakes + "/mdadm-answer", "echo 'mdadm: /dev/md0 assembled from 1 drive - not enough'; exit 2\n");
    Reply failed = c.call(kAssemble);
    EXPECT_EQ(failed.status, ENOENT);
    EXPECT_EQ(failed.message(), "mdadm --assemble failed: mdadm: /dev/md0 assembled from 1 drive - not enough");
    // The reply names the first member, /dev/null, which is refused before the second one has a
    // say.
    Reply bad_member = c.call(kAssemble, {{"md_members", "/dev/null,/dev/../sdb1"}});
    EXPECT_EQ(bad_member.status, EINVAL);
    EXPECT_EQ(bad_member.message(), "invalid md member /dev/null");

    // Read-only: the failure is recorded and the run goes on with read-only defaults.
    s.clear_calls();
    Reply ro = c.call(kPrepare, {{"policy", "readonly"}});
    ASSERT_EQ(ro.status, 0u) << ro.message();
    EXPECT_EQ(ro.form()["last_output"], "storage assembled (readonly): mdadm=2 lvm=0 overlays=0 zfs_pools=0");
    std::string calls = s.calls();
    EXPECT_NE(calls.find("mdadm --assemble --scan --config=/run/kestrelvane/mdadm.conf --run --readonly\n"),
              std::string::npos)
        << calls;
    // The volume groups have no names from vgs yet, so the read-only list holds a single tag
    // entry. Partial activation lets groups with absent disks come up, and metadata_read_only
    // keeps LVM from writing its metadata.
    EXPECT_NE(calls.find("vgchange -ay --activationmode partial --config global{thin_check_executable=\"\" "
                         "cache_check_executable=\"\" metadata_read_only=1} activation{read_only_volume_list=["
                         "\"@kestrelvane-readonly\"]}"),
              std::string::npos)
        << calls;
    EXPECT_EQ(read_file(s.fakes + "/mdadm.conf"), "DEVICE partitions containers\nHOMEHOST <ignore>\nAUTO +all\n");
    // Volume groups named by the disk go into the read-only list; names LVM would refuse do not.
    write_file(s.fakes + "/vgs-answer", "  vg0\n  bad\"name\n  vg$(x)\n  vg1\n");
    // The vgchange call of the previous run is also in the log and would confuse the search below.
    s.clear_calls();
    ASSERT_EQ(c.call(kAssemble, {{"sources", "images"}}).status, 0u);
    // The quote in bad"name would end the string inside the configuration text, and $( is no
    // better as a name, so both are dropped and vg0 and vg1 remain. With images as the source, the
    // filter accepts loop, md and device-mapper devices and rejects the rest.
    EXPECT_NE(s.calls().find("read_only_volume_list=[\"vg0\",\"vg1\"]} devices{global_filter=["
                             "\"a|^/dev/(loop|md|dm-|mapper/)|\",\"r|.*|\"]}"),
              std::string::npos)
        << s.calls();
    // For images the scan gets /dev/null as its device list in place of all partitions, so the
    // guest's own disks are not scanned.
    EXPECT_EQ(read_file(s.fakes + "/mdadm.conf"), "DEVICE /dev/null\nHOMEHOST <ignore>\nAUTO +all\n");

    // The read-only prepare above locked the session, so asking for read-write now fails instead
    // of lifting the policy.
    Reply locked = c.call(kPrepare, {{"policy", "readwrite"}});
    EXPECT_EQ(locked.status, EPERM);
    EXPECT_EQ(locked.message(), "access policy is locked read-only for this guest session");
}

TEST(ImageAttach, ImagesKeysWindowsAndRecreatedArrays) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    StorageAgent s;
    GuestClient& c = s.client;
    ASSERT_EQ(run_shell("truncate -s 8M '" + s.share + "/disk.img' && mkfs.ext4 -q -F '" + s.share +
                        "/disk.img' >/dev/null 2>&1 && truncate -s 4M '" + s.share + "/result.img'"),
              0);
    // Kept to compare with the file after all attach, window and re-creation steps have run.
    std::string before = read_file(s.share + "/disk.img");
    std::string image = std::string(kShare) + "/disk.img";

    Reply outside = c.call(kAttachImage, {{"path", "/etc/passwd"}});
    EXPECT_EQ(outside.status, EACCES);
    EXPECT_EQ(outside.message(), "image /etc/passwd must be inside the mounted host share");
    EXPECT_EQ(c.call(kAttachImage, {{"path", std::string(kShare) + "/none.img"}}).message(),
              std::string(kShare) + "/none.img is not a regular file");
    Reply first = c.call(kAttachImage, {{"path", image}});
    ASSERT_EQ(first.status, 0u) << first.message();
    // Attaching the same path again must not create a second loop device. The reply lists the
    // attached images, so one record shows that the first was reused.
    Reply twice = c.call(kAttachImage, {{"path", image}});
    auto list = twice.records();
    ASSERT_EQ(list.size(), 1u);
    std::string loop = list[0]["device"];
    EXPECT_EQ(list[0]["size"], std::to_string(8 << 20));

    // Two keys have the wrong length, 127 and 129 digits; the third has 128 characters but ends in
    // g, which is no hex digit.
    for (std::string key : {std::string(127, 'a'), std::string(129, 'a'), std::string(127, 'a') + "g"}) {
        Reply bad = c.call(kAttachImage, {{"path", std::string(kShare) + "/result.img"}, {"key", key}});
        EXPECT_EQ(bad.status, EINVAL);
        EXPECT_EQ(bad.message(), "a result image key is 128 hex digits");
    }
    Reply keyed = c.call(kAttachImage, {{"path", std::string(kShare) + "/result.img"}, {"key", std::string(128, 'A')}});
    ASSERT_EQ(keyed.status, 0u) << keyed.message();
    ASSERT_EQ(keyed.records().size(), 2u);
    // disk.img was attached first and holds record 0, so the result image is record 1. substr(5)
    // cuts "/dev/" and leaves the loop name.
    std::string result_loop = keyed.records()[1]["device"];
    EXPECT_EQ(keyed.records()[1]["mapped"], "/dev/mapper/qvresult_" + result_loop.substr(5));
    // Two hex digits make a byte, so 128 times A becomes 64 bytes of 0xAA, matching the 512-bit
    // key size. The key goes in on standard input, as "--key-file -" asks, and so does not show in
    // the command line.
    EXPECT_EQ(read_file(s.fakes + "/cryptsetup-stdin"), std::string(64, '\xAA'));
    EXPECT_NE(s.calls().find("cryptsetup open --readonly --type plain --cipher aes-xts-plain64 --key-size 512 "
                             "--keyfile-size 64 --key-file - " + result_loop + " qvresult_"),
              std::string::npos);

    auto blocks = block_records(c.call(kProbe).records());
    ASSERT_EQ(blocks.count(loop.substr(5)), 1u);
    EXPECT_EQ(blocks[loop.substr(5)]["image"], "1");
    // The loop device is read-only although this agent has not been given a read-only policy yet.
    EXPECT_EQ(blocks[loop.substr(5)]["ro"], "1");
    EXPECT_EQ(blocks[loop.substr(5)]["id_type"], "ext4");

    Reply window = c.call(kAttachImage, {{"action", "partition"}, {"device", loop}, {"offset", "1048576"}});
    ASSERT_EQ(window.status, 0u) << window.message();
    // The number of the new loop device is not known beforehand, so just the start of the message
    // is compared. The offset 1048576 is 2048 sectors of 512 bytes.
    EXPECT_EQ(window.message().rfind("partition at 1048576 of " + loop + " attached as /dev/loop", 0), 0u);
    // 1000 is not a multiple of 512: it falls 488 bytes into the second sector.
    Reply misaligned = c.call(kAttachImage, {{"action", "partition"}, {"device", loop}, {"offset", "1000"}});
    EXPECT_EQ(misaligned.status, EINVAL);
    EXPECT_EQ(misaligned.message(), "partition requires a source block device and a sector-aligned offset");
    // Too long for 64 bits: capped at 2^62 - 1, which is not sector-aligned.
    EXPECT_EQ(c.call(kAttachImage, {{"action", "partition"}, {"device", loop}, {"offset", "18446744073709551615"}})
                  .status,
              22u);
    EXPECT_EQ(c.call(kAttachImage, {{"action", "detach"}, {"device", "/dev/loop99"}}).message(),
              "/dev/loop99 is not an attached image");
    EXPECT_EQ(c.call(kAttachImage, {{"action", "bogus"}}).message(), "unknown attach_image action bogus");

    // md re-creation: only read-only, and only over overlays.
    Reply rw = c.call(kMdRecreate, {{"level", "raid1"}, {"members", loop}});
    EXPECT_EQ(rw.status, EPERM);
    EXPECT_EQ(rw.message(), "md_recreate is only available under the read-only policy");
    // Sets the policy that the request above lacked, so that the cases below get past EPERM and
    // reach the parameter checks.
    ASSERT_EQ(c.call(kPrepare, {{"policy", "readonly"}, {"md", "0"}, {"lvm", "0"}, {"zfs", "0"}}).status, 0u);
    struct Bad {
        std::vector<std::pair<std::string, std::string>> keys;
        std::uint32_t status;
        std::string message;
    };
    // The loop device and 32 times "missing" make 33 members, which is refused with E2BIG.
    // Placeholders count towards the limit like real devices.
    std::string many = loop;
    for (int i = 0; i < 32; ++i) many += ",missing";
    const Bad bad[] = {
        {{{"level", "raid1"}, {"members", loop}, {"name", std::string(25, 'n')}}, EINVAL, "invalid md_recreate parameters"},
        {{{"level", ".raid1"}, {"members", loop}}, EINVAL, "invalid md_recreate parameters"},
        {{{"level", "raid1"}, {"members", loop}, {"metadata", "1.2a"}}, EINVAL, "invalid md_recreate parameters"},
        {{{"level", "raid1"}, {"members", loop}, {"chunk", "64KiBs"}}, EINVAL, "invalid md_recreate parameters"},
        {{{"level", "raid1"}, {"members", loop}, {"layout", "near=1234"}}, EINVAL, "invalid md_recreate parameters"},
        {{{"level", "raid1"}, {"members", image}}, EINVAL, image + " is not a block device"},
        {{{"level", "raid1"}, {"members", many}}, E2BIG, ""},
    };
    s.clear_calls();
    for (const Bad& b : bad) {
        Reply r = c.call(kMdRecreate, b.keys);
        EXPECT_EQ(r.status, b.status) << b.message;
        // An empty message marks a case where just the status is compared.
        if (!b.message.empty()) {
            EXPECT_EQ(r.message(), b.message);
        }
    }
    // Replaces whatever the fake mdadm would answer, so that the create command succeeds.
    write_file(s.fakes + "/mdadm-answer", "exit 0\n");
    Reply made = c.call(kMdRecreate, {{"level", "raid5"}, {"members", loop + ",missing"}, {"layout", "far=2"},
                                      {"chunk", "64K"}});
    ASSERT_EQ(made.status, 0u) << made.message();
    EXPECT_EQ(made.form()["message"], "/dev/md/qv_rebuild");
    // The placeholder counts as a device, hence --raid-devices=2, and far=2 is passed in mdadm's
    // short form f2. The member is the qvcow_ overlay and not the loop device, so writes by mdadm
    // do not go to the image.
    EXPECT_NE(s.calls().find("mdadm --create /dev/md/qv_rebuild --assume-clean --run --bitmap=none "
                             "--homehost=<none> --level=raid5 --raid-devices=2 --chunk=64K --layout=f2 "
                             "/dev/mapper/qvcow_" + loop.substr(5) + " missing\n"),
              std::string::npos)
        << s.calls();
    // The table length is in 512-byte sectors: 8 MiB / 512 = 16384. The loop device is the
    // snapshot's origin, and a second loop device takes the changed blocks.
    EXPECT_NE(s.calls().find("dmsetup create qvcow_" + loop.substr(5) + " --table 0 16384 snapshot " + loop +
                             " /dev/loop"),
              std::string::npos);
    EXPECT_EQ(made.form()["overlay_status"], "ok");

    // Detaching must also close the dm-crypt mapping, which sits on top of the loop device and
    // holds it open.
    EXPECT_EQ(c.call(kAttachImage, {{"action", "detach"}, {"device", result_loop}}).status, 0u);
    EXPECT_NE(s.calls().find("cryptsetup close qvresult_" + result_loop.substr(5)), std::string::npos);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 8 MiB strings.
    EXPECT_TRUE(read_file(s.share + "/disk.img") == before) << "the image changed";
}

}  // namespace
}  // namespace vellumd::testing
