// Recover jobs: the agent's request checks, and the recovery program stand-in undeleting and carving.
#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "agent_harness.hpp"
#include "failing_disk_fs.hpp"
#include "job_fixtures.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

constexpr const char* kProgram = "/usr/libexec/kestrelvane/kestrelvane-recover";

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, 0);
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// An agent whose recovery program is the given file (through the tool prefix), with a host share.
struct RecoverAgent {
    std::string prefix = make_temp_dir("prefix");
    std::unique_ptr<JobAgent> jobs;
    RecoverAgent(const std::string& program, const std::vector<std::string>& devices,
                 const std::string& fake_bin = "") {
        run_shell("mkdir -p '" + prefix + "/usr/libexec/kestrelvane'");
        if (!program.empty()) run_shell("ln -s '" + program + "' '" + prefix + kProgram + "'");
        jobs = std::make_unique<JobAgent>(JobAgentOptions{
            .devices = devices, .fake_bin = fake_bin, .env = {"KESTRELVANE_TOOL_PREFIX=" + prefix}});
    }
    ~RecoverAgent() {
        jobs.reset();
        run_shell("rm -rf '" + prefix + "'");
    }
    const std::string& share() const { return jobs->share(); }
    Reply start(const Pairs& pairs) {
        Pairs all = {{"kind", "recover"}};
        all.insert(all.end(), pairs.begin(), pairs.end());
        return jobs->start(all);
    }
    Status wait() { return jobs->wait(); }
};

// The result image mounted read-only in the test's namespace.
struct MountedResult {
    std::string dir = make_temp_dir("result");
    bool ok;
    explicit MountedResult(const std::string& image)
        : ok(mount_image(image, dir, "ro") == 0) {}
    ~MountedResult() {
        if (ok) run_shell("umount '" + dir + "'");
        run_shell("rm -rf '" + dir + "'");
    }
};

TEST(RecoverJob, RefusesBadRequestsAndPassesTheKey) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    LoopDevice disk(8 << 20);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    std::string fake = make_temp_dir("recover-fake");
    write_file(fake + "/recover", "#!/bin/sh\necho \"$# [$1] [$2] [$3] [$4] [$5] [$6] [$7] [$8]\" > '" + fake +
                                      "/args'\nod -An -tx1 -v > '" + fake + "/stdin'\n");
    ::chmod((fake + "/recover").c_str(), 0755);
    RecoverAgent r(fake + "/recover", {disk.device});
    std::string image = std::string(kShare) + "/r.img";
    write_file(r.share() + "/taken.img", "x");
    std::string taken = std::string(kShare) + "/taken.img";
    struct Case {
        Pairs pairs;
        std::uint32_t status;
        std::string message;
    } cases[] = {
        {{{"mode", "scan"}, {"device", disk.device}, {"image", image}},
         EINVAL,
         "recover requires mode undelete or carve, a block device and a result image"},
        {{{"mode", "carve"}, {"device", "/etc/passwd"}, {"image", image}},
         EINVAL,
         "recover requires mode undelete or carve, a block device and a result image"},
        {{{"mode", "carve"}, {"device", disk.device}}, EINVAL,
         "recover requires mode undelete or carve, a block device and a result image"},
        {{{"mode", "carve"}, {"device", disk.device}, {"image", "/run/r.img"}},
         EACCES,
         "image /run/r.img must be inside the mounted host share"},
        {{{"mode", "carve"}, {"device", disk.device}, {"image", taken}}, EEXIST, taken + " already exists"},
        {{{"mode", "undelete"}, {"device", disk.device}, {"image", taken}, {"resume", "1"}},
         EINVAL,
         "resume needs the result image of a cancelled carve"},
        {{{"mode", "carve"}, {"device", disk.device}, {"image", image}, {"resume", "1"}},
         EINVAL,
         "resume needs the result image of a cancelled carve"},
        {{{"mode", "carve"}, {"device", disk.device}, {"image", image}, {"types", "JPG"}}, EINVAL, "bad file types JPG"},
        {{{"mode", "carve"}, {"device", disk.device}, {"image", image}, {"key", std::string(127, 'a')}},
         EINVAL,
         "a result image key is 128 hex digits"},
        {{{"mode", "carve"}, {"device", disk.device}, {"image", image}, {"key", std::string(127, 'a') + "g"}},
         EINVAL,
         "a result image key is 128 hex digits"},
    };
    for (const Case& c : cases) {
        Reply reply = r.start(c.pairs);
        EXPECT_EQ(reply.status, c.status) << c.message;
        EXPECT_EQ(reply.message(), c.message);
    }
    EXPECT_FALSE(::access((fake + "/args").c_str(), F_OK) == 0) << "a refused request started the program";

    std::string key;
    for (int i = 0; i < 64; ++i) key += i % 2 == 0 ? "0F" : "a1";
    Reply keyed = r.start({{"mode", "carve"}, {"device", disk.device}, {"image", image}, {"types", "jpg,png,doc"},
                           {"freespace", "1"}, {"key", key}});
    ASSERT_EQ(keyed.status, 0u) << keyed.message();
    auto form = keyed.form();
    EXPECT_EQ(form["encrypted"], "1");
    EXPECT_EQ(form["last_output"],
              "recover (carve, free space, encrypted) started from " + disk.device + " into " + image);
    EXPECT_EQ(form.count("prepared"), 1u);
    EXPECT_EQ(r.wait()["state"], "finished");
    // A device of 8 MiB gets the smallest result image, 256 MiB.
    EXPECT_EQ(read_file(fake + "/args"),
              "8 [carve] [" + disk.device + "] [" + image + "] [268435456] [jpg,png,doc] [] [key] [freespace]\n");
    std::string stdin_hex;
    for (int i = 0; i < 64; ++i) stdin_hex += i % 2 == 0 ? " 0f" : " a1";
    std::string got = read_file(fake + "/stdin");
    std::string flat;
    for (char c : got) {
        if (c != '\n') flat += c;
    }
    EXPECT_EQ(flat, stdin_hex);

    Reply plain = r.start({{"mode", "undelete"}, {"device", disk.device}, {"image", image + "2"},
                           {"image_size", "300000000"}, {"freespace", "1"}});
    ASSERT_EQ(plain.status, 0u) << plain.message();
    EXPECT_EQ(plain.form()["encrypted"], "0");
    r.wait();
    EXPECT_EQ(read_file(fake + "/args"),
              "8 [undelete] [" + disk.device + "] [" + image + "2] [300000000] [] [] [] []\n");
    write_file(r.share() + "/cancelled.img", "partial");
    ASSERT_EQ(r.start({{"mode", "carve"}, {"device", disk.device}, {"image", std::string(kShare) + "/cancelled.img"},
                       {"resume", "1"}})
                  .status,
              0u);
    r.wait();
    EXPECT_NE(read_file(fake + "/args").find("[resume]"), std::string::npos);
    run_shell("rm -rf '" + fake + "'");
}

TEST(RecoverJob, AMissingProgramFailsTheJob) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    LoopDevice disk(4 << 20);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    RecoverAgent r("", {disk.device});
    ASSERT_EQ(r.start({{"mode", "undelete"}, {"device", disk.device}, {"image", std::string(kShare) + "/x.img"}}).status,
              0u);
    auto done = r.wait();
    EXPECT_EQ(done["state"], "failed");
    EXPECT_EQ(done["exit_code"], "127");
    EXPECT_EQ(done["log_tail"], std::string("execvp(") + kProgram + ") failed: No such file or directory\n");
}

struct Planted {
    std::string path;  // below the volume root
    std::string data;
};

// Makes a file system on the device, writes the files, deletes them and unmounts. FAT volumes are
// written with mtools: this kernel may have no FAT driver.
bool plant_and_delete(const std::string& fstype, const std::string& device, const std::vector<Planted>& files) {
    std::string dir = make_temp_dir("plant");
    bool ok;
    if (fstype == "vfat") {
        ok = run_shell("mkfs.vfat '" + device + "' >/dev/null 2>&1") == 0;
        for (const auto& f : files) {
            write_file(dir + "/piece", f.data);
            std::string folder = f.path.find('/') == std::string::npos ? "" : f.path.substr(0, f.path.rfind('/'));
            if (!folder.empty()) run_shell("mmd -i '" + device + "' '::/" + folder + "' 2>/dev/null");
            ok = ok && run_shell("mcopy -i '" + device + "' '" + dir + "/piece' '::/" + f.path + "' 2>/dev/null") == 0;
        }
        for (const auto& f : files) ok = ok && run_shell("mdel -i '" + device + "' '::/" + f.path + "' 2>/dev/null") == 0;
    } else {
        std::string mkfs = fstype == "ext4" ? "mkfs.ext4 -q -F" : "mkntfs -F -Q -q";
        std::string mount_type = fstype == "ntfs" ? "ntfs-3g" : fstype;
        ok = run_shell(mkfs + " '" + device + "' >/dev/null 2>&1") == 0 &&
             run_shell("mount -t " + mount_type + " '" + device + "' '" + dir + "'") == 0;
        if (!ok) return false;
        for (const auto& f : files) {
            std::string full = dir + "/" + f.path;
            run_shell("mkdir -p \"$(dirname '" + full + "')\"");
            write_file(full, f.data);
        }
        // This file system only: a global sync waits on every other one of the machine.
        run_shell("sync -f '" + dir + "'");
        for (const auto& f : files) ::unlink((dir + "/" + f.path).c_str());
        ok = run_shell("umount '" + dir + "'") == 0;
    }
    run_shell("rm -rf '" + dir + "'");
    return ok;
}

class Undelete : public ::testing::TestWithParam<std::string> {};

TEST_P(Undelete, FindsDeletedFilesWithNamesAndBytes) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    LoopDevice disk(32 << 20);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the yearly report\n";
    std::vector<Planted> files = {{"docs/report 2024.txt", text}, {"holiday-photo.jpg", random_bytes(70000, 7)}};
    ASSERT_TRUE(plant_and_delete(GetParam(), disk.device, files));
    RecoverAgent r(RECOVER_STAND_IN, {disk.device});
    std::string image = std::string(kShare) + "/Kestrelvane Recovery/disk-undelete.img";
    run_shell("mkdir -p '" + r.share() + "/Kestrelvane Recovery'");
    Reply started = r.start({{"mode", "undelete"}, {"device", disk.device}, {"image", image}});
    ASSERT_EQ(started.status, 0u) << started.message();
    auto done = r.wait();
    ASSERT_EQ(done["state"], "finished") << done["log_tail"];
    EXPECT_NE(done["log_tail"].find("[progress] read=33554432 total=33554432 files=2 bytes=" +
                                    std::to_string(text.size() + 70000)),
              std::string::npos)
        << done["log_tail"];

    MountedResult result(r.share() + "/Kestrelvane Recovery/disk-undelete.img");
    ASSERT_TRUE(result.ok);
    for (const auto& f : files) {
        EXPECT_EQ(read_file(result.dir + "/" + f.path), f.data) << f.path;
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Undelete, ::testing::Values("ext4", "ntfs", "vfat"),
                         [](const auto& p) { return std::string(p.param); });

// Stored (uncompressed) deflate keeps the PNG writer small.
std::string make_png(int width, int height, unsigned seed) {
    auto crc32 = [](const std::string& data) {
        std::uint32_t crc = 0xFFFFFFFF;
        for (unsigned char c : data) {
            crc ^= c;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
        return crc ^ 0xFFFFFFFF;
    };
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
    };
    std::string raw;
    std::string pixels = random_bytes(static_cast<std::size_t>(width) * height * 3, seed);
    for (int y = 0; y < height; ++y) raw += '\0' + pixels.substr(static_cast<std::size_t>(y) * width * 3, width * 3);
    std::string z = "\x78\x01";
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    for (std::size_t at = 0; at < raw.size(); at += 65535) {
        std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        z += static_cast<char>(at + n == raw.size() ? 1 : 0);
        z += {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
              static_cast<char>((~n >> 8) & 0xFF)};
        z += raw.substr(at, n);
    }
    z += be32((b << 16) | a);
    std::string header = be32(static_cast<std::uint32_t>(width)) + be32(static_cast<std::uint32_t>(height)) +
                         std::string("\x08\x02\x00\x00\x00", 5);
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", z) + chunk("IEND", "");
}

TEST(RecoverJob, CarvesPlantedFilesIntoTypeFolders) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("carve");
    write_file(dir + "/p.ppm", "P6\n96 64\n255\n" + random_bytes(96 * 64 * 3, 3));
    write_file(dir + "/inside.bin", random_bytes(30000, 4));
    ASSERT_EQ(run_shell("cd '" + dir + "' && cjpeg -quality 90 p.ppm > p.jpg && zip -q -0 p.zip inside.bin"), 0);
    std::string pdf =
        "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
        "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
        "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >> endobj\n"
        "trailer << /Root 1 0 R >>\n%%EOF\n";
    std::vector<std::pair<std::string, std::string>> planted = {{"jpg", read_file(dir + "/p.jpg")},
                                                                {"png", make_png(80, 60, 5)},
                                                                {"pdf", pdf},
                                                                {"zip", read_file(dir + "/p.zip")}};
    LoopDevice disk(16 << 20);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    for (std::size_t i = 0; i < planted.size(); ++i) {
        write_file(dir + "/piece", planted[i].second);
        ASSERT_EQ(run_shell("dd if='" + dir + "/piece' of='" + disk.device + "' bs=1M seek=" +
                            std::to_string(1 + 3 * i) + " conv=notrunc status=none"),
                  0);
    }
    RecoverAgent r(RECOVER_STAND_IN, {disk.device});
    std::string image = std::string(kShare) + "/carve.img";
    Reply started = r.start({{"mode", "carve"}, {"device", disk.device}, {"image", image}, {"types", "jpg,png,pdf,zip"}});
    ASSERT_EQ(started.status, 0u) << started.message();
    auto done = r.wait();
    ASSERT_EQ(done["state"], "finished") << done["log_tail"];
    EXPECT_NE(done["log_tail"].find("files=4 "), std::string::npos) << done["log_tail"];

    MountedResult result(r.share() + "/carve.img");
    ASSERT_TRUE(result.ok);
    for (std::size_t i = 0; i < planted.size(); ++i) {
        const auto& [type, data] = planted[i];
        // PhotoRec names a find after its first sector (a ZIP also after its first member).
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "f%07zu", (1 + 3 * i) * 2048);
        std::string folder = result.dir + "/" + type;
        std::string found;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (std::string(e->d_name).rfind(prefix, 0) == 0) found = read_file(folder + "/" + e->d_name);
            }
            ::closedir(d);
        }
        EXPECT_EQ(found.substr(0, data.size()), data) << type;
    }
    run_shell("rm -rf '" + dir + "'");
}

// Runs the recovery program stand-in directly with its own run folder; its exit status, and its output in out.
int run_stand_in(const std::string& run_dir, const std::string& args, std::string& out) {
    std::string log = run_dir + ".out";
    int rc = run_shell("KESTRELVANE_RUN_DIR='" + run_dir + "' '" + RECOVER_STAND_IN + "' " + args + " > '" + log +
                       "' 2>&1 < /dev/null");
    out = read_file(log);
    return rc;
}

// Detaches every loop device over image, also those a failed run left behind.
void detach_loops_of(const std::string& image) {
    run_shell("for l in $(losetup -n -O NAME -j '" + image + "'); do losetup -d \"$l\"; done");
}

struct LoopsReleased {
    std::string image;
    ~LoopsReleased() { detach_loops_of(image); }
};

std::string loops_of(const std::string& image) {
    std::string out;
    if (FILE* p = ::popen(("losetup -n -O NAME -j '" + image + "'").c_str(), "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, p) != nullptr) out += line;
        ::pclose(p);
    }
    return out;
}

// A share whose disk is nearly full: a write-back failure must fail the run, not report the finds.
TEST(RecoverProgram, AFullResultDiskFailsTheRun) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    LoopDevice disk(32 << 20);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    ASSERT_TRUE(plant_and_delete("vfat", disk.device,
                                 {{"a.bin", random_bytes(6000000, 1)}, {"b.bin", random_bytes(6000000, 2)},
                                  {"c.bin", random_bytes(6000000, 3)}}));
    std::string dir = make_temp_dir("full-share");
    ASSERT_EQ(run_shell("cd '" + dir + "' && truncate -s 20M share.fs && mkfs.ext4 -q -F share.fs && mkdir share run"), 0);
    ASSERT_EQ(mount_image(dir + "/share.fs", dir + "/share"), 0);
    std::string image = dir + "/share/r.img";
    std::string out;
    int rc = run_stand_in(dir + "/run", "undelete '" + disk.device + "' '" + image + "' 268435456 '' '' '' ''", out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_EQ(out.find("recovered 3 files"), std::string::npos) << out;
    EXPECT_NE(out.find("result image full"), std::string::npos) << out;
    EXPECT_EQ(loops_of(image), "");
    EXPECT_EQ(run_shell("[ -z \"$(ls -A '" + dir + "/run')\" ]"), 0) << "the work folder stayed";
    detach_loops_of(image);
    run_shell("umount '" + dir + "/share'; rm -rf '" + dir + "'");
}

// A program the run needs that is missing, or a step of it that fails, ends the run with a
// failure and its own text, never with "recovered 0 files".
struct BrokenStep {
    const char* what;
    const char* mode;
    const char* broken;  // shell text standing in for the program
    const char* text;
};

void PrintTo(const BrokenStep& c, std::ostream* out) {
    *out << c.what;
}

class RecoverProgramBroken : public ::testing::TestWithParam<BrokenStep> {};

TEST_P(RecoverProgramBroken, FailsTheRun) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    LoopDevice disk(8 << 20);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    ASSERT_TRUE(plant_and_delete("ext4", disk.device, {{"gone.txt", random_bytes(9000, 7)}}));
    std::string dir = make_temp_dir("broken");
    std::string image = dir + "/r.img";
    LoopsReleased released{image};
    // A folder first on PATH: an awk that fails, or one that is not there at all (every other
    // program is found through links to the machine's own).
    const BrokenStep& c = GetParam();
    ASSERT_EQ(run_shell("mkdir -p '" + dir + "/bin' '" + dir + "/run' && cd '" + dir + "/bin' && " +
                        c.broken),
              0);
    std::string log = dir + "/out";
    int rc = run_shell("PATH='" + dir + "/bin' KESTRELVANE_RUN_DIR='" + dir + "/run' '" +
                       RECOVER_STAND_IN + "' " + c.mode + " '" + disk.device + "' '" + image +
                       "' 268435456 '' '' '' '' > '" + log + "' 2>&1 < /dev/null");
    std::string out = read_file(log);
    EXPECT_NE(rc, 0) << out;
    EXPECT_EQ(out.find("recovered"), std::string::npos) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(loops_of(image), "");
    run_shell("rm -rf '" + dir + "'");
}

// Links to every program of the machine except awk.
#define KV_LINK_ALL_BUT_AWK \
    "{ ln -s /usr/sbin/* . 2>/dev/null; ln -s /usr/bin/* . 2>/dev/null; rm -f awk mawk gawk; }"

INSTANTIATE_TEST_SUITE_P(
    RecoverProgram, RecoverProgramBroken,
    ::testing::Values(
        BrokenStep{"MissingAwk", "undelete", KV_LINK_ALL_BUT_AWK, "the program awk is missing"},
        BrokenStep{"FailingAwk", "undelete",
                   KV_LINK_ALL_BUT_AWK " && printf '#!/bin/sh\\nexit 2\\n' > awk && chmod +x awk",
                   "cannot read the journal of"}),
    [](const auto& param_info) { return std::string(param_info.param.what); });

// A run that was killed left its result image mounted: the next run takes that down first, and an
// image something else still holds is refused, never mounted a second time.
TEST(RecoverProgram, CleansUpAfterAKilledRunAndRefusesAnImageInUse) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    LoopDevice disk(8 << 20);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    std::string dir = make_temp_dir("stale");
    std::string run = dir + "/run";
    std::string image = dir + "/carve.img";
    std::string args = "carve '" + disk.device + "' '" + image + "' 268435456 jpg ";
    LoopsReleased released{image};
    std::string out;
    ASSERT_EQ(run_shell("mkdir -p '" + run + "'"), 0);
    ASSERT_EQ(run_stand_in(run, args + "'' '' ''", out), 0) << out;

    std::string stale = run + "/recover.999999.Ab12Cd";
    ASSERT_EQ(run_shell("mkdir -p '" + stale + "/result' && loop=$(losetup -f --show '" + image + "') && blockdev --setrw \"$loop\" && echo $loop > '" +
                        stale + "/loop' && mount \"$loop\" '" + stale + "/result'"),
              0);
    EXPECT_EQ(run_stand_in(run, args + "resume '' ''", out), 0) << out;
    EXPECT_NE(out.find("cleaned up after an earlier run in " + stale), std::string::npos) << out;
    EXPECT_NE(::access(stale.c_str(), F_OK), 0) << "the stale work folder stayed";
    EXPECT_EQ(loops_of(image), "");

    ASSERT_EQ(run_shell("losetup -f '" + image + "'"), 0);
    std::string holder = loops_of(image);
    EXPECT_EQ(run_stand_in(run, args + "resume '' ''", out), 1) << out;
    EXPECT_NE(out.find("the result image " + image + " is in use"), std::string::npos) << out;
    EXPECT_EQ(loops_of(image), holder) << "the image was attached a second time";
    detach_loops_of(image);
    run_shell("rm -rf '" + dir + "'");
}

// A source disk on a loop device whose every read FUSE holds 30 ms; gone with the object.
struct SlowSource {
    std::string dir = make_temp_dir("slow-carve");
    std::unique_ptr<FailingDiskFs> fs;
    std::unique_ptr<LoopDevice> loop;
    explicit SlowSource(const std::string& bytes) {
        write_file(dir + "/source.img", bytes);
        fs = std::make_unique<FailingDiskFs>(dir + "/source.img");
        if (fs->ok()) loop = std::make_unique<LoopDevice>(fs->file_path(), true);
        if (ready()) fs->set_read_delay_ms(30);
    }
    ~SlowSource() {
        loop.reset();
        fs.reset();
        run_shell("rm -rf '" + dir + "'");
    }
    bool ready() const { return loop != nullptr && !loop->device.empty(); }
};

// A carve over a slow disk with nothing to find: its progress tells how far the disk was read
// while it reads, not only where the last find was.
TEST(RecoverJob, ACarvesProgressMovesBetweenFinds) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    SlowSource disk(std::string(64 << 20, '\0'));
    if (!disk.ready()) GTEST_SKIP() << "needs FUSE and a loop device";
    auto& loop = disk.loop;
    {
        RecoverAgent r(RECOVER_STAND_IN, {loop->device});
        std::string image = r.share() + "/carve.img";
        LoopsReleased released{image};
        Reply started = r.start({{"mode", "carve"}, {"device", loop->device}, {"image", std::string(kShare) + "/carve.img"},
                                 {"types", "jpg"}});
        ASSERT_EQ(started.status, 0u) << started.message();
        // The last progress line's share read, while the carve runs.
        const std::regex line(R"(\[progress\] read=(\d+) total=(\d+))");
        Status running;
        std::uint64_t read = 0, total = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            running = r.jobs->status();
            if (running["state"] != "running") break;
            const std::string& tail = running["log_tail"];
            for (auto at = std::sregex_iterator(tail.begin(), tail.end(), line); at != std::sregex_iterator(); ++at) {
                read = std::stoull((*at)[1]);
                total = std::stoull((*at)[2]);
            }
        }
        EXPECT_EQ(running["state"], "running") << running["log_tail"];
        EXPECT_GT(read, 0u) << "the carve told no progress while it read\n" << running["log_tail"];
        EXPECT_LT(read, total);
        r.jobs->status("", {{"action", "cancel"}});
        EXPECT_EQ(r.wait()["state"], "cancelled");
    }
}

// Cancelling a resumed carve with many finds still to sort: the program lets go of its image within
// the cancel's grace (143, not killed), and the finds of the earlier run are sorted.
TEST(RecoverJob, ACancelledCarveLetsGoOfItsImageInTime) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    SlowSource disk(random_bytes(64 << 20, 9));
    if (!disk.ready()) GTEST_SKIP() << "needs FUSE and a loop device";
    const std::string& dir = disk.dir;
    auto& loop = disk.loop;
    {
        RecoverAgent r(RECOVER_STAND_IN, {loop->device});
        std::string image = r.share() + "/carve.img";
        LoopsReleased released{image};
        std::string mnt = dir + "/mnt";
        ASSERT_EQ(run_shell("truncate -s 256M '" + image + "' && mkfs.ext4 -q -F -L recovered '" + image +
                            "' && mkdir '" + mnt + "'"),
                  0);
        ASSERT_EQ(mount_image(image, mnt), 0);
        ASSERT_EQ(run_shell("mkdir -p '" + mnt + "/.carving/recup.1' && cd '" + mnt +
                            "/.carving/recup.1' && i=0 && while [ $i -lt 6000 ]; do : > f$i.jpg; i=$((i + 1)); done && "
                            "cd / && umount '" + mnt + "'"),
                  0);
        Reply started = r.start({{"mode", "carve"}, {"device", loop->device}, {"image", std::string(kShare) + "/carve.img"},
                                 {"types", "jpg"}, {"resume", "1"}});
        ASSERT_EQ(started.status, 0u) << started.message();
        Status running;
        for (int i = 0; i < 600; ++i) {
            running = r.jobs->status();
            if (running["state"] != "running" || running["log_tail"].find("[progress]") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(running["state"], "running") << running["log_tail"];
        r.jobs->status("", {{"action", "cancel"}});
        Status done = r.wait();
        EXPECT_EQ(done["state"], "cancelled");
        EXPECT_EQ(done["exit_code"], "143") << done["log_tail"];
        EXPECT_EQ(loops_of(image), "");
        std::string table = read_file("/proc/" + std::to_string(r.jobs->agent().agent_pid()) + "/mountinfo");
        EXPECT_EQ(table.find("/recover."), std::string::npos) << table;
        MountedResult result(image);
        ASSERT_TRUE(result.ok);
        int sorted = 0;
        if (DIR* d = ::opendir((result.dir + "/jpg").c_str())) {
            while (dirent* e = ::readdir(d)) sorted += e->d_name[0] == 'f' ? 1 : 0;
            ::closedir(d);
        }
        EXPECT_EQ(sorted, 6000);
        // The cancelled pass's own finds stay unsorted for the next resume, with nothing but finds
        // beside them.
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(result.dir + "/.carving", ec))
            if (entry.is_regular_file()) {
                EXPECT_EQ(entry.path().filename().string()[0], 'f')
                    << entry.path() << " is no find";
            }
    }
}

// A carve stopped while the carver writes a find, at aimed and seeded points inside planted
// photos: what the stopped run leaves lists only whole finds, and resumes (stopped again, then run
// to the end) keep every photo whole.
TEST(RecoverJob, AStoppedCarveKeepsOnlyWholeFindsAndAResumeKeepsThem) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("photos");
    struct Photo {
        long long at;
        std::string bytes;
    };
    std::vector<Photo> photos;
    std::string disk_bytes(16 * kMiB, '\0');
    // Photos far apart, each longer than the carver's reads.
    for (int i = 0; i < 3; ++i) {
        write_file(dir + "/p.ppm", "P6\n900 900\n255\n" + random_bytes(900 * 900 * 3, 20 + i));
        ASSERT_EQ(run_shell("cd '" + dir + "' && cjpeg -quality 98 -sample 1x1 p.ppm > p.jpg"), 0);
        Photo photo{(1 + 5 * i) * kMiB, read_file(dir + "/p.jpg")};
        ASSERT_GT(photo.bytes.size(), 2u << 20);
        ASSERT_LT(photo.bytes.size(), 4u << 20);
        disk_bytes.replace(static_cast<std::size_t>(photo.at), photo.bytes.size(), photo.bytes);
        photos.push_back(std::move(photo));
    }
    run_shell("rm -rf '" + dir + "'");
    SlowSource disk(disk_bytes);
    if (!disk.ready()) GTEST_SKIP() << "needs FUSE and a loop device";
    disk.fs->set_read_delay_ms(0);
    const std::string& device = disk.loop->device;

    // Stop points: inside the second photo, then seeded ones inside any photo, each past the
    // carver's first read of the photo.
    std::vector<long long> stops = {photos[1].at + static_cast<long long>(photos[1].bytes.size()) / 2};
    std::mt19937 gen(92);
    for (int i = 0; i < 2; ++i) {
        const Photo& photo = photos[gen() % photos.size()];
        stops.push_back(photo.at + 640 * 1024 + static_cast<long long>(gen() % (photo.bytes.size() - 1920 * 1024)));
    }

    RecoverAgent r(RECOVER_STAND_IN, {device});
    std::string image = r.share() + "/carve.img";
    LoopsReleased released{image};
    // Every find the result lists: its bytes against the photo planted at its first sector.
    auto check_finds = [&](bool all_sorted) {
        MountedResult result(image);
        ASSERT_TRUE(result.ok);
        std::map<long long, int> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(result.dir, ec)) {
            if (!entry.is_regular_file() || entry.path().string().find("/lost+found/") != std::string::npos) continue;
            std::string name = entry.path().filename().string();
            std::string where = entry.path().lexically_relative(result.dir).string();
            if (all_sorted) {
                EXPECT_EQ(where.rfind("jpg/", 0), 0u) << where;
            }
            ASSERT_EQ(name[0], 'f') << where;
            long long at = std::stoll(name.substr(1)) * 512;
            auto photo = std::find_if(photos.begin(), photos.end(), [&](const Photo& p) { return p.at == at; });
            ASSERT_NE(photo, photos.end()) << where << " is no planted photo";
            std::string bytes = read_file(entry.path().string());
            EXPECT_TRUE(bytes.size() >= photo->bytes.size() && bytes.compare(0, photo->bytes.size(), photo->bytes) == 0)
                << where << " holds " << bytes.size() << " of the photo's " << photo->bytes.size() << " bytes";
            ++found[at];
        }
        if (!all_sorted) return;
        EXPECT_EQ(found.size(), photos.size());
        for (const auto& [at, count] : found) EXPECT_EQ(count, 1) << "the photo at " << at << " is listed twice";
    };

    for (std::size_t cycle = 0; cycle < stops.size(); ++cycle) {
        SCOPED_TRACE("stopped at " + std::to_string(stops[cycle]));
        // Reads from the stop point on are slow, so the carver is still inside the photo when the
        // stop reaches it; what it read before is not kept by the device.
        disk.fs->set_read_delay_ms(700, 0, stops[cycle]);
        const std::size_t answered = disk.fs->held_reads_answered();
        // The carver has read up to the stop point and writes the photo there (as the agent sees
        // its result image).
        const Photo& inside = *std::find_if(photos.rbegin(), photos.rend(),
                                            [&](const Photo& p) { return p.at < stops[cycle]; });
        char find_name[32];
        std::snprintf(find_name, sizeof find_name, "f%07lld.jpg", inside.at / 512);
        const std::string pattern = "/proc/" + std::to_string(r.jobs->agent().agent_pid()) +
                                    "/root/run/kestrelvane/recover.*/result/.carving/recup.*/" + find_name;
        auto past_stop = [&] {
            if (disk.fs->reads_held() == 0 && disk.fs->held_reads_answered() == answered) return false;
            glob_t found{};
            bool writing = ::glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0;
            if (writing) {
                struct stat st {};
                writing = ::stat(found.gl_pathv[0], &st) == 0 && st.st_size > 0;
            }
            ::globfree(&found);
            return writing;
        };
        ASSERT_EQ(run_shell("blockdev --flushbufs '" + device + "'"), 0);
        Pairs pairs = {{"mode", "carve"}, {"device", device}, {"image", std::string(kShare) + "/carve.img"},
                       {"types", "jpg"}};
        if (cycle > 0) pairs.push_back({"resume", "1"});
        Reply started = r.start(pairs);
        ASSERT_EQ(started.status, 0u) << started.message();
        Status running;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!past_stop() && std::chrono::steady_clock::now() < until) {
            running = r.jobs->status();
            if (running["state"] != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(past_stop()) << running["log_tail"];
        r.jobs->status("", {{"action", "cancel"}});
        Status done = r.wait();
        disk.fs->set_read_delay_ms(0);
        ASSERT_EQ(done["state"], "cancelled") << done["log_tail"];
        check_finds(false);
    }
    ASSERT_EQ(run_shell("blockdev --flushbufs '" + device + "'"), 0);
    Reply started = r.start({{"mode", "carve"}, {"device", device}, {"image", std::string(kShare) + "/carve.img"},
                             {"types", "jpg"}, {"resume", "1"}});
    ASSERT_EQ(started.status, 0u) << started.message();
    Status done = r.wait();
    ASSERT_EQ(done["state"], "finished") << done["log_tail"];
    check_finds(true);
}

// A carve stopped while the carver writes a find and its disk then stalls past the time the guest
// gives a stop: the carver cannot die until the disk answers, and the find it held open goes before
// anything waits on it. The stopped run lets go of its result at once, and it lists only whole finds.
TEST(RecoverJob, ACarveStoppedWhileItsDiskStallsKeepsOnlyWholeFinds) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("stalled-photo");
    write_file(dir + "/p.ppm", "P6\n900 900\n255\n" + random_bytes(900 * 900 * 3, 31));
    ASSERT_EQ(run_shell("cd '" + dir + "' && cjpeg -quality 98 -sample 1x1 p.ppm > p.jpg"), 0);
    const std::string photo = read_file(dir + "/p.jpg");
    run_shell("rm -rf '" + dir + "'");
    ASSERT_GT(photo.size(), 2u << 20);
    constexpr long long kAt = kMiB;
    std::string disk_bytes(16 * kMiB, '\0');
    disk_bytes.replace(kAt, photo.size(), photo);
    SlowSource disk(disk_bytes);
    if (!disk.ready()) GTEST_SKIP() << "needs FUSE and a loop device";
    const std::string& device = disk.loop->device;
    // PhotoRec reads the disk's file itself, which keeps no page cache: a read the disk holds keeps
    // it where not even a kill ends the wait before the answer, as a failing disk's read does.
    const std::string fakes = make_temp_dir("held-carver");
    write_file(fakes + "/photorec", "#!/bin/sh\nfor a do\n  shift\n  [ \"$a\" = '" + device + "' ] && a='" +
                                        disk.fs->file_path() + "'\n  set -- \"$@\" \"$a\"\ndone\n" +
                                        "exec /usr/bin/photorec \"$@\"\n");
    ASSERT_EQ(::chmod((fakes + "/photorec").c_str(), 0755), 0);
    struct Gone {
        std::string dir;
        ~Gone() { run_shell("rm -rf '" + dir + "'"); }
    } fakes_gone{fakes};
    // Reads past the middle of the photo are slow, so the carver is writing its find there.
    disk.fs->set_read_delay_ms(100, 0, kAt + static_cast<long long>(photo.size()) / 2);
    const std::size_t answered = disk.fs->held_reads_answered();

    RecoverAgent r(RECOVER_STAND_IN, {device}, fakes);
    std::string image = r.share() + "/carve.img";
    LoopsReleased released{image};
    // Whatever happens, the disk answers again before the agent and its carver are let go of.
    struct Answers {
        FailingDiskFs& fs;
        ~Answers() { fs.stall_for_ms(0); }
    } answers{*disk.fs};
    char find_name[32];
    std::snprintf(find_name, sizeof find_name, "f%07lld.jpg", kAt / 512);
    const std::string pattern = "/proc/" + std::to_string(r.jobs->agent().agent_pid()) +
                                "/root/run/kestrelvane/recover.*/result/.carving/recup.*/" + find_name;
    auto writing = [&] {
        glob_t found{};
        bool there = ::glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0;
        if (there) {
            struct stat st {};
            there = ::stat(found.gl_pathv[0], &st) == 0 && st.st_size > 0;
        }
        ::globfree(&found);
        return there;
    };
    ASSERT_EQ(run_shell("blockdev --flushbufs '" + device + "'"), 0);
    Reply started = r.start({{"mode", "carve"}, {"device", device}, {"image", std::string(kShare) + "/carve.img"},
                             {"types", "jpg"}});
    ASSERT_EQ(started.status, 0u) << started.message();
    Status running;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(writing() && (disk.fs->reads_held() > 0 || disk.fs->held_reads_answered() != answered)) &&
           std::chrono::steady_clock::now() < until) {
        running = r.jobs->status();
        if (running["state"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(writing()) << running["log_tail"];
    // The disk stops answering: the carver's read stays unanswered until the test ends it.
    disk.fs->stall_for_ms(std::numeric_limits<int>::max());
    const auto held_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (disk.fs->reads_held() == 0 && std::chrono::steady_clock::now() < held_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(disk.fs->reads_held(), 0u);
    r.jobs->status("", {{"action", "cancel"}});
    // The program's stop ends while the carver still waits on the disk (the job runs on until its
    // last process has ended), and its result lists the cut find no more.
    Status stopping;
    const auto stop_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < stop_until) {
        stopping = r.jobs->status();
        if (stopping["log_tail"].find("stopped; keeping what was found") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(stopping["log_tail"].find("stopped; keeping what was found"), std::string::npos)
        << "the stop waits on the carver\n" << stopping["log_tail"];
    EXPECT_FALSE(writing()) << "the stopped run still lists the find it cut\n" << stopping["log_tail"];

    disk.fs->stall_for_ms(0);
    disk.fs->set_read_delay_ms(0);
    Status done = r.wait();
    EXPECT_EQ(done["state"], "cancelled") << done["log_tail"];
    const auto let_go = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!loops_of(image).empty() && std::chrono::steady_clock::now() < let_go)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(loops_of(image), "") << "the stopped run holds its result image";
    MountedResult result(image);
    ASSERT_TRUE(result.ok);
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(result.dir, ec)) {
        if (!entry.is_regular_file() || entry.path().string().find("/lost+found/") != std::string::npos) continue;
        const std::string where = entry.path().lexically_relative(result.dir).string();
        ASSERT_EQ(entry.path().filename().string(), find_name) << where << " is no planted photo";
        const std::string bytes = read_file(entry.path().string());
        EXPECT_TRUE(bytes.size() >= photo.size() && bytes.compare(0, photo.size(), photo) == 0)
            << where << " holds " << bytes.size() << " of the photo's " << photo.size() << " bytes";
    }
}

// The processes the carve program `script` runs beside the carver and its pause: the looks and
// counts it takes between two pauses.
std::vector<pid_t> looks_of(pid_t script) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = read_file(entry.path().string() + "/stat");
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        const std::string name = stat.substr(stat.find('(') + 1, name_end - stat.find('(') - 1);
        int parent = 0;
        std::sscanf(stat.c_str() + name_end + 2, "%*c %d", &parent);
        if (parent == script && name != "photorec" && name != "sleep")
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// The shell running the carve program into `image_name`.
pid_t carve_script(const std::string& image_name) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string cmdline = read_file(entry.path().string() + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.starts_with("/bin/sh ") && cmdline.find("kestrelvane-recover carve") != std::string::npos &&
            cmdline.find(image_name) != std::string::npos)
            return std::stoi(entry.path().filename().string());
    }
    return -1;
}

// A carve stopped the moment it tells its finds, as a user clicks Stop on the count: the stop
// comes while the program takes its look at what the carver holds open, and every whole find
// stays. Each round is a fresh carve into an image of its own.
TEST(RecoverJob, ACarveStoppedAsItTellsItsFindsKeepsThemAll) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    std::string dir = make_temp_dir("small-photos");
    // A dozen small photos at the disk's start (the carver's first look ends at ten finds); the
    // reads past them are slow, so the carver is still reading when the stop comes.
    constexpr int kPhotos = 12;
    std::string disk_bytes(64 * kMiB, '\0');
    for (int i = 0; i < kPhotos; ++i) {
        write_file(dir + "/p.ppm", "P6\n200 150\n255\n" + random_bytes(200 * 150 * 3, 40 + i));
        ASSERT_EQ(run_shell("cd '" + dir + "' && cjpeg -quality 90 p.ppm > p.jpg"), 0);
        const std::string bytes = read_file(dir + "/p.jpg");
        ASSERT_LT(bytes.size(), 256u * 1024);
        disk_bytes.replace(static_cast<std::size_t>(i + 1) * 256 * 1024, bytes.size(), bytes);
    }
    run_shell("rm -rf '" + dir + "'");
    SlowSource disk(disk_bytes);
    if (!disk.ready()) GTEST_SKIP() << "needs FUSE and a loop device";
    disk.fs->set_read_delay_ms(150, 0, 4 * kMiB);
    const std::string& device = disk.loop->device;
    RecoverAgent r(RECOVER_STAND_IN, {device});
    const std::regex told(R"(\[progress\] read=\d+ total=\d+ files=(\d+))");

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "carve-" + std::to_string(round) + ".img";
        std::string image = r.share() + "/" + name;
        LoopsReleased released{image};
        ASSERT_EQ(run_shell("blockdev --flushbufs '" + device + "'"), 0);
        Reply started = r.start({{"mode", "carve"}, {"device", device}, {"image", std::string(kShare) + "/" + name},
                                 {"types", "jpg"}});
        ASSERT_EQ(started.status, 0u) << started.message();
        Status running;
        int finds_told = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (finds_told < kPhotos && std::chrono::steady_clock::now() < until) {
            running = r.jobs->status();
            if (running["state"] != "running") break;
            const std::string& tail = running["log_tail"];
            for (auto at = std::sregex_iterator(tail.begin(), tail.end(), told); at != std::sregex_iterator(); ++at)
                finds_told = std::max(finds_told, std::stoi((*at)[1]));
            if (finds_told < kPhotos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(finds_told, kPhotos) << running["log_tail"];
        // Right after it told the count, the program takes its look; the stop comes then (or, past
        // a bound, wherever the program is).
        const pid_t script = carve_script(name);
        ASSERT_GT(script, 0);
        const auto look_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (looks_of(script).empty() && std::chrono::steady_clock::now() < look_until) {
        }
        r.jobs->status("", {{"action", "cancel"}});
        Status done = r.wait();
        ASSERT_EQ(done["state"], "cancelled") << done["log_tail"];
        EXPECT_EQ(done["exit_code"], "143") << done["log_tail"];
        MountedResult result(image);
        ASSERT_TRUE(result.ok);
        int kept = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(result.dir + "/.carving", ec))
            kept += entry.is_regular_file() && entry.path().extension() == ".jpg" ? 1 : 0;
        // The last photo may still have been written when the count was told, and goes with the
        // stop; every one before it is whole and stays.
        EXPECT_GE(kept, kPhotos - 1) << done["log_tail"];
    }
}

}  // namespace
}  // namespace vellumd::testing
