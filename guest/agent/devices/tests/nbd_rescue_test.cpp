// Served disks attached as network block devices, prepared and assembled read-only and probed:
// the rescue road, and the attach and detach rules.
#include <cerrno>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent_harness.hpp"
#include "nbd_test_server.hpp"
#include "qvproto/guest_frame.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

// The four casts turn operation codes into the plain 16-bit numbers that call() is given, so the
// tests below name each operation once and speak to the agent through the same request path for
// all of them.
constexpr auto kAttachNbd = static_cast<std::uint16_t>(qvproto::GuestOp::attachNBD);
constexpr auto kPrepare = static_cast<std::uint16_t>(qvproto::GuestOp::prepareStorage);
constexpr auto kAssemble = static_cast<std::uint16_t>(qvproto::GuestOp::assembleStorage);
constexpr auto kProbe = static_cast<std::uint16_t>(qvproto::GuestOp::probeStorage);

// The number is widened before the shift, so sizes of 2048 MiB and more would not overflow an int.
// The result is decimal text because request forms and expected messages both carry sizes that
// way: mib(40) is "41943040".
std::string mib(int n) { return std::to_string(static_cast<long long>(n) << 20); }

// Disk A (MBR): ext4, vfat, and a partition holding its own dos table with exFAT inside.
// Disk B (GPT): NTFS, LUKS, btrfs.
bool build_rescue_disks(const std::string& dir) {
    // Makes a sparse file of the given MiB and runs the make command on it. The file name is
    // appended last, so every option has to be inside the command already. True only when both
    // steps exit with 0; their output is dropped.
    auto part = [&](const std::string& name, int size, const std::string& make) {
        std::string file = dir + "/" + name;
        return run_shell("truncate -s " + std::to_string(size) + "M '" + file + "' && " + make + " '" + file +
                         "' >/dev/null 2>&1") == 0;
    };
    // The sizes have to match the partitions the images are later placed in: ext4 takes 12 MiB,
    // which is 24576 sectors of 512 bytes. The chain stops at the first tool that fails or is not
    // installed, and the steps after it are then skipped too.
    bool ok = part("ext4.img", 12, "mkfs.ext4 -q -F -L rescue_ext") && part("vfat.img", 8, "mkfs.vfat -n RESCUEFAT") &&
              part("exfat.img", 14, "mkfs.exfat -L inner") && part("ntfs.img", 8, "mkntfs -q -F -Q -L winvol") &&
              part("btrfs.img", 16, "mkfs.btrfs -q -f -M -L tree");
    // The passphrase comes from standard input, with echo -n keeping a newline out of it, so
    // cryptsetup asks nothing. The low forced iteration count keeps formatting quick; the tests
    // look only at the container's signature and never unlock it.
    ok = ok && run_shell("truncate -s 16M '" + dir + "/luks.img' && echo -n pw | cryptsetup luksFormat -q --type luks2 "
                         "--pbkdf pbkdf2 --pbkdf-force-iterations 1000 '" + dir + "/luks.img' - >/dev/null 2>&1") == 0;
    // The inner partition starts at sector 2048, which is 1 MiB and the same place as the 1 beside
    // the image. Its 28672 sectors are the 14 MiB of exfat.img. This disk has to exist before disk
    // A, which takes it in whole as a partition.
    ok = ok && build_disk(dir + "/nested.img", 16, "label: dos\nstart=2048, size=28672, type=83\n", {{1, dir + "/exfat.img"}});
    // Each start sector and the MiB offset in the list below name the same place and must change
    // together: 26624 / 2048 = 13 and 43008 / 2048 = 21. The last partition is 16 MiB, so it ends
    // at 37 of the 40 MiB.
    ok = ok && build_disk(dir + "/a.img", 40,
                          "label: dos\nstart=2048, size=24576, type=83\nstart=26624, size=16384, type=c\n"
                          "start=43008, size=32768, type=83\n",
                          {{1, dir + "/ext4.img"}, {13, dir + "/vfat.img"}, {21, dir + "/nested.img"}});
    // The same pairing holds here: 18432 / 2048 = 9 and 51200 / 2048 = 25. The partitions end at
    // 41 MiB, and the rest of the 44 leaves room for the backup table that GPT keeps at the end of
    // a disk.
    ok = ok && build_disk(dir + "/b.img", 44,
                          "label: gpt\nstart=2048, size=16384\nstart=18432, size=32768\nstart=51200, size=32768\n",
                          {{1, dir + "/ntfs.img"}, {9, dir + "/luks.img"}, {25, dir + "/btrfs.img"}});
    return ok;
}

// Walks the whole road in the order a rescue needs: attach both disks, prepare under the readonly
// policy, assemble, probe twice, detach. Proof that nothing was written comes from two sides, the
// servers' write counts and a comparison of the image files.
TEST(NbdRescue, ReadOnlyRoadLeavesTheServedDisksUnchanged) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("rescue");
    ASSERT_TRUE(build_rescue_disks(dir)) << "could not build the test disks";
    // Both images are kept in memory as they were before the agent starts, to be compared byte for
    // byte once it is gone.
    std::string before_a = read_file(dir + "/a.img");
    std::string before_b = read_file(dir + "/b.img");
    std::string fakes = make_fake_bin(storage_fakes());
    {
        // The inner scope ends the client, the servers and the agent before the images are read
        // again, so no process of the test can still be holding or changing them.
        AgentOptions options;
        options.fake_bin = fakes;
        // The agent comes first because each server's socket path lies in the agent's own
        // directory.
        AgentProcess agent(options);
        NbdTestServer disk_a(agent.vsock_dir() + "/5001", dir + "/a.img");
        NbdTestServer disk_b(agent.vsock_dir() + "/5002", dir + "/b.img");
        ASSERT_TRUE(disk_a.ok() && disk_b.ok());
        GuestClient c = agent.connect();

        Reply a = c.call(kAttachNbd, {{"port", "5001"}, {"size", mib(40)}, {"read_only", "1"}});
        ASSERT_EQ(a.status, 0u) << a.message() << agent.log();
        EXPECT_EQ(a.form()["path"], "/dev/nbd0");
        EXPECT_EQ(a.message(), "attached host port 5001 as /dev/nbd0 (" + mib(40) + " bytes, read-only)");
        // Disk B is attached without read_only and before a policy is set. The probe still has to
        // report ro=1 for nbd1 and its partitions, so the policy prepared next must also reach
        // devices that are already attached.
        Reply b = c.call(kAttachNbd, {{"port", "5002"}, {"size", mib(44)}});
        ASSERT_EQ(b.status, 0u) << b.message();
        EXPECT_EQ(b.form()["path"], "/dev/nbd1");

        Reply prepared = c.call(kPrepare, {{"policy", "readonly"}});
        ASSERT_EQ(prepared.status, 0u) << prepared.message();
        auto form = prepared.form();
        EXPECT_EQ(form["message"], "storage prepared");
        EXPECT_EQ(form["access_policy"], "readonly");
        EXPECT_NE(form["log"].find("[nested] /dev/nbd0p3 holds a dos partition table: /dev/loop"), std::string::npos)
            << form["log"];
        EXPECT_NE(form["log"].find("[md start_ro] unavailable"), std::string::npos);
        EXPECT_EQ(form["prepared"], "1");
        Reply assembled = c.call(kAssemble);
        ASSERT_EQ(assembled.status, 0u) << assembled.message();
        EXPECT_EQ(assembled.form()["message"], "storage assembled");
        // All counts are zero because neither disk holds an array member, a volume group or a
        // pool; assembling nothing counts as success.
        EXPECT_EQ(assembled.form()["last_output"], "storage assembled (readonly): mdadm=0 lvm=0 overlays=0 zfs_pools=0");

        Reply probe = c.call(kProbe);
        ASSERT_EQ(probe.status, 0u) << probe.message();
        auto records = probe.records();
        auto blocks = block_records(records);
        struct Expect {
            const char* name;
            const char* kind;
            const char* type;
            const char* label;
        };
        // An empty type is expected where a partition table lies instead of a filesystem: on both
        // whole disks and on nbd0p3, which holds the nested table. The LUKS partition has a type
        // but no label.
        const Expect expected[] = {
            {"nbd0", "disk", "", ""},           {"nbd0p1", "part", "ext4", "rescue_ext"},
            {"nbd0p2", "part", "vfat", "RESCUEFAT"}, {"nbd0p3", "part", "", ""},
            {"nbd1", "disk", "", ""},           {"nbd1p1", "part", "ntfs", "winvol"},
            {"nbd1p2", "part", "crypto_LUKS", ""}, {"nbd1p3", "part", "btrfs", "tree"},
        };
        for (const Expect& e : expected) {
            // The presence check has to come before the lookup, since operator[] on a map would
            // add an empty record for a missing name and spoil the count of blocks further down.
            ASSERT_EQ(blocks.count(e.name), 1u) << e.name << "\n" << probe.body;
            Record& r = blocks[e.name];
            EXPECT_EQ(r["class"], e.kind) << e.name;
            EXPECT_EQ(r["path"], std::string("/dev/") + e.name);
            EXPECT_EQ(r["ro"], "1") << e.name;
            EXPECT_EQ(r["id_type"], e.type) << e.name;
            EXPECT_EQ(r["id_label"], e.label) << e.name;
        }
        // Each disk's partitions come in their numbers' order, whatever order the kernel lists them in.
        std::vector<std::string> served_order;
        for (Record& r : records_of_kind(records, "block")) {
            if (r["name"].rfind("nbd", 0) == 0) served_order.push_back(r["name"]);
        }
        EXPECT_EQ(served_order, (std::vector<std::string>{"nbd0", "nbd0p1", "nbd0p2", "nbd0p3", "nbd1", "nbd1p1",
                                                          "nbd1p2", "nbd1p3"}))
            << probe.body;
        EXPECT_EQ(blocks["nbd0"]["id_pttype"], "dos");
        EXPECT_EQ(blocks["nbd1"]["id_pttype"], "gpt");
        EXPECT_EQ(blocks["nbd0p2"]["parent"], "nbd0");
        EXPECT_EQ(blocks["nbd0p2"]["start_sector"], "26624");
        EXPECT_EQ(blocks["nbd0"]["size"], mib(40));
        // The nested table shows as a read-only loop device over nbd0p3 with its own partition.
        std::string nested;
        // The kernel picks the loop number, so the device is found by its name prefix and class
        // instead of a fixed name. Its partition has class part and is passed over.
        for (auto& [name, r] : blocks) {
            if (name.rfind("loop", 0) == 0 && r["class"] == "disk") nested = name;
        }
        ASSERT_FALSE(nested.empty()) << probe.body;
        EXPECT_EQ(blocks[nested]["ro"], "1");
        EXPECT_EQ(blocks[nested]["id_pttype"], "dos");
        EXPECT_EQ(blocks[nested + "p1"]["id_type"], "exfat");
        EXPECT_EQ(blocks[nested + "p1"]["parent"], nested);
        EXPECT_EQ(blocks[nested + "p1"]["ro"], "1");
        // Four records for nbd0 with its partitions, four for nbd1 with its own, and two for the
        // loop device and its partition make 10.
        EXPECT_EQ(blocks.size(), 10u) << probe.body;  // nothing of the machine's own disks
        auto summary = records_of_kind(records, "summary");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0]["block_count"], "10");
        EXPECT_EQ(summary[0]["access_policy"], "readonly");
        EXPECT_TRUE(records_of_kind(records, "pv").empty());

        // A second probe does not attach the nested table again.
        auto again = block_records(c.call(kProbe).records());
        // Another loop device over nbd0p3 would bring itself and its partition, and the count
        // would be 12.
        EXPECT_EQ(again.size(), 10u);

        EXPECT_EQ(c.call(kAttachNbd, {{"action", "detach"}, {"device", "/dev/nbd0"}}).message(), "detached /dev/nbd0");
        EXPECT_EQ(c.call(kAttachNbd, {{"action", "detach"}, {"device", "/dev/nbd1"}}).status, 0u);
        // The counts also catch a write that puts the same bytes back, which comparing the files
        // cannot show.
        EXPECT_EQ(disk_a.writes(), 0);
        EXPECT_EQ(disk_b.writes(), 0);
    }
    // Compared inside EXPECT_TRUE so that a difference does not print two 40 MiB strings.
    EXPECT_TRUE(read_file(dir + "/a.img") == before_a) << "served disk A changed";
    EXPECT_TRUE(read_file(dir + "/b.img") == before_b) << "served disk B changed";
    run_shell("rm -rf '" + dir + "' '" + fakes + "'");
}

TEST(NbdAttach, ParametersIndexesAndRelease) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("nbd");
    ASSERT_EQ(run_shell("truncate -s 4M '" + dir + "/disk.img'"), 0);
    AgentOptions options;
    options.fake_bin = make_fake_bin(storage_fakes());
    AgentProcess agent(options);
    NbdTestServer server(agent.vsock_dir() + "/6000", dir + "/disk.img");
    // Attaching to this server, built with the extra true, is expected to fail as a device that
    // never comes up.
    NbdTestServer silent(agent.vsock_dir() + "/6001", dir + "/disk.img", true);
    GuestClient c = agent.connect();
    std::string size = mib(4);

    struct Bad {
        std::vector<std::pair<std::string, std::string>> keys;
        std::uint32_t status;
        const char* message;
    };
    // Each row breaks one thing: a size of 1000, a block size of 8192, port 0, index 16, a port
    // nobody listens on, and two detaches that match no device. They run before any attach, so
    // /dev/nbd3 cannot be in use, and a missing device name shows as "(none)".
    const Bad bad[] = {
        {{{"port", "6000"}, {"size", "1000"}}, EINVAL, "invalid attach_nbd parameters"},
        {{{"port", "6000"}, {"size", size}, {"block_size", "8192"}}, EINVAL, "invalid attach_nbd parameters"},
        {{{"port", "0"}, {"size", size}}, EINVAL, "invalid attach_nbd parameters"},
        {{{"port", "6000"}, {"size", size}, {"index", "16"}}, EINVAL, "invalid attach_nbd index"},
        {{{"port", "6099"}, {"size", size}}, ENOENT, "connect to host port 6099 failed: No such file or directory"},
        {{{"action", "detach"}}, ENOENT, "(none) is not an attached nbd device"},
        {{{"action", "detach"}, {"device", "/dev/nbd3"}}, ENOENT, "/dev/nbd3 is not an attached nbd device"},
    };
    for (const Bad& b : bad) {
        Reply r = c.call(kAttachNbd, b.keys);
        EXPECT_EQ(r.status, b.status) << b.message;
        EXPECT_EQ(r.message(), b.message);
    }

    // Policy read-only wins over read_only=0.
    ASSERT_EQ(c.call(kPrepare, {{"policy", "readonly"}, {"md", "0"}, {"lvm", "0"}, {"zfs", "0"}}).status, 0u);
    Reply first = c.call(kAttachNbd, {{"port", "6000"}, {"size", size}, {"read_only", "0"}});
    ASSERT_EQ(first.status, 0u) << first.message() << agent.log();
    EXPECT_EQ(first.message(), "attached host port 6000 as /dev/nbd0 (" + size + " bytes, read-only)");
    // One server carries two connections here, the same image appearing as nbd0 and nbd1.
    Reply second = c.call(kAttachNbd, {{"port", "6000"}, {"size", size}, {"index", "1"}});
    ASSERT_EQ(second.status, 0u) << second.message();
    ASSERT_EQ(c.call(kAttachNbd, {{"action", "detach"}, {"device", "/dev/nbd0"}}).status, 0u);
    // With nbd0 gone and nbd1 left, an attach that names no index does not fall back to the free
    // 0. It meets nbd1 and gets EBUSY; the caller has to ask for index 0 itself, as the next
    // request does.
    Reply clash = c.call(kAttachNbd, {{"port", "6000"}, {"size", size}});
    EXPECT_EQ(clash.status, EBUSY);
    EXPECT_EQ(clash.message(), "nbd1 is already attached");
    // Index 0 again right after its detach: waits for the release, then attaches.
    Reply again = c.call(kAttachNbd, {{"port", "6000"}, {"size", size}, {"index", "0"}});
    EXPECT_EQ(again.status, 0u) << again.message();

    auto start = std::chrono::steady_clock::now();
    // Indexes 0 and 1 are taken at this point, so index 2 makes the silent server the only reason
    // to fail. The lower bound on the time shows that the agent really waited instead of giving up
    // at once.
    Reply never = c.call(kAttachNbd, {{"port", "6001"}, {"size", size}, {"index", "2"}});
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(never.status, EIO);
    EXPECT_EQ(never.message(), "/dev/nbd2 did not come up");
    EXPECT_GE(waited, std::chrono::milliseconds(2500));

    // Both devices are released while their server still runs. The write count after them covers
    // every attach of this test, including the one that asked for read_only=0.
    c.call(kAttachNbd, {{"action", "detach"}, {"device", "/dev/nbd0"}});
    c.call(kAttachNbd, {{"action", "detach"}, {"device", "/dev/nbd1"}});
    EXPECT_EQ(server.writes(), 0);
    run_shell("rm -rf '" + dir + "' '" + options.fake_bin + "'");
}

}  // namespace
}  // namespace vellumd::testing
