// The job framework of the real agent: slots, status, log pages, trimming, cancel and refusals.
#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_harness.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/jobs/jobs.hpp"
#include "job_fixtures.hpp"
#include "storage_fixtures.hpp"

namespace vellumd::testing {
namespace {

// A fake btrfs whose behaviour is the file btrfs-answer in its folder, read at each start.
struct BtrfsJobs {
    // The answer is sourced, not run as a child, so exit, trap and $$ in it act on the fake's own
    // shell.
    std::string fakes =
        make_fake_bin({{"btrfs", "[ -f \"$(dirname $0)/btrfs-answer\" ] && . \"$(dirname $0)/btrfs-answer\""}});
    LoopDevice disk{4 << 20};
    // Declared after fakes and disk because its initialiser reads both, and members are built in
    // declaration order.
    JobAgent jobs{{.devices = {disk.device}, .fake_bin = fakes}};
    ~BtrfsJobs() { run_shell("rm -rf '" + fakes + "'"); }
    // Sets the behaviour of the next start. While an earlier job runs, call wait_log first, or
    // that job's tool may source the new script instead of its own.
    void answer(const std::string& script) { write_file(fakes + "/btrfs-answer", script + "\n"); }
    Reply start_check(const std::string& session) {
        return jobs.start({{"session", session}, {"kind", "btrfs_check"}, {"device", disk.device}});
    }
    Status status(const std::string& session, const Pairs& more = {}) { return jobs.status(session, more); }
    Status wait_done(const std::string& session) { return jobs.wait(session, 15000); }
    // Polls until the job's log tail holds text: the tool has read its answer.
    bool wait_log(const std::string& session, const std::string& text) {
        // 100 rounds of 50 ms give the tool about 5 seconds; a timeout returns false, which
        // callers turn into a failed assertion.
        for (int i = 0; i < 100; ++i) {
            if (status(session)["log_tail"].find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

// Two sessions hold jobs at the same time, so a refusal within one slot and independence between
// slots are seen together. The steps build on each other: s1 must still be running when its second
// start is refused, and must have ended before its slot is used again.
TEST(JobFramework, OneJobPerSlotStatusAndCancel) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    BtrfsJobs j;
    if (j.disk.device.empty()) GTEST_SKIP() << "no loop device available";

    // A session that never had a job still gets a normal status, with empty texts and zero
    // seconds.
    auto idle = j.status("s1");
    EXPECT_EQ(idle["state"], "idle");
    EXPECT_EQ(idle["kind"], "");
    EXPECT_EQ(idle["detail"], "");
    EXPECT_EQ(idle["elapsed_seconds"], "0");
    EXPECT_EQ(idle.count("prepared"), 0u);  // no status key set

    // The long sleep keeps the job running through all the checks up to its cancel.
    j.answer("echo checking; sleep 30");
    Reply started = j.start_check("s1");
    ASSERT_EQ(started.status, 0u) << started.message();
    ASSERT_TRUE(j.wait_log("s1", "checking"));
    EXPECT_EQ(started.message(), "job started");
    EXPECT_EQ(started.form()["last_output"], "btrfs check --readonly started on " + j.disk.device);
    Reply second = j.start_check("s1");
    EXPECT_EQ(second.status, EBUSY);
    EXPECT_EQ(second.message(), "a btrfs_check job is already running");
    EXPECT_EQ(second.form()["reason"], "jobRunning");
    // The reply's pairs in the order callers know them, the disk's silence after them all.
    std::vector<std::string> keys;
    // The raw body is split by hand because a std::map of the pairs would sort the keys and lose
    // the order under test.
    const std::string reply = j.jobs.status_reply("s1").body;
    for (std::string_view body = reply; !body.empty();) {
        const std::string_view pair = body.substr(0, body.find('&'));
        keys.emplace_back(pair.substr(0, pair.find('=')));
        // The last pair has no & after it, so stepping over one would pass the end of the body,
        // which remove_prefix does not allow. With a=1&b=2 the steps are 4 characters, then min(4,
        // 3) = 3, and the loop ends.
        body.remove_prefix(std::min(pair.size() + 1, body.size()));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "kind", "detail", "exit_code", "log_lines",
                                              "elapsed_seconds", "log_tail", "device_silent_ms"}));
    auto running = j.status("s1");
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["kind"], "btrfs_check");
    EXPECT_EQ(running["detail"], j.disk.device);

    // Another session has its own slot; its tool ignores SIGTERM.
    j.answer("trap '' TERM; echo stubborn; sleep 30");
    // This job checks the same disk as s1, so the EBUSY above belongs to the slot and not to the
    // device. The ignored SIGTERM is inherited by the sleep the shell starts, so neither process
    // ends on it.
    ASSERT_EQ(j.start_check("s2").status, 0u);
    ASSERT_TRUE(j.wait_log("s2", "stubborn"));
    EXPECT_NE(calls_of(j.fakes).find("btrfs check --readonly -- " + j.disk.device + "\n"), std::string::npos);

    j.status("s1", {{"action", "cancel"}});
    auto cancelled = j.wait_done("s1");
    EXPECT_EQ(cancelled["state"], "cancelled");
    // 128 + 15, the shell convention for an end by SIGTERM.
    EXPECT_EQ(cancelled["exit_code"], "143");
    EXPECT_EQ(cancelled["log_tail"], "checking\n");
    EXPECT_EQ(cancelled["log_lines"], "1");

    // Taken before the cancel is sent, so the time measured below covers the agent's whole grace
    // period and delays can only lengthen it.
    auto asked = std::chrono::steady_clock::now();
    // The cancel only asks: its reply still says running, and the end has to be polled for.
    EXPECT_EQ(j.status("s2", {{"action", "cancel"}})["state"], "running");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(j.status("s2")["state"], "running");  // SIGTERM ignored; no SIGKILL before 4 s
    auto killed = j.wait_done("s2");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4));
    EXPECT_EQ(killed["state"], "cancelled");
    // 128 + 9: the tool was ended by SIGKILL after the grace.
    EXPECT_EQ(killed["exit_code"], "137");

    // A finished slot takes the next job; the log starts empty.
    j.answer("echo again");
    ASSERT_EQ(j.start_check("s1").status, 0u);
    auto again = j.wait_done("s1");
    EXPECT_EQ(again["state"], "finished");
    EXPECT_EQ(again["exit_code"], "0");
    EXPECT_EQ(again["log_tail"], "again\n");
}

// All runs here use one slot in turn, so each start depends on the wait_done before it; without
// that it would be refused as busy.
TEST(JobFramework, ExitCodesAndLogPages) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    BtrfsJobs j;
    if (j.disk.device.empty()) GTEST_SKIP() << "no loop device available";

    // A non-zero exit and a death by signal both count as failed. The signal shows as 128 plus its
    // number, so SIGSEGV, 11, gives 139.
    struct Case {
        const char* script;
        const char* state;
        const char* exit_code;
    } cases[] = {{"exit 3", "failed", "3"}, {"kill -SEGV $$", "failed", "139"}, {"true", "finished", "0"}};
    for (const Case& c : cases) {
        j.answer(c.script);
        ASSERT_EQ(j.start_check("").status, 0u) << c.script;  // the session-less slot
        auto done = j.wait_done("");
        EXPECT_EQ(done["state"], c.state) << c.script;
        EXPECT_EQ(done["exit_code"], c.exit_code) << c.script;
    }

    // Twelve bytes in three pieces of 4, 6 and 2. The last has no newline, so log_lines is 2 while
    // log_size is 12.
    j.answer("printf 'abc\\ndefgh\\nij'");
    ASSERT_EQ(j.start_check("").status, 0u);
    j.wait_done("");
    // A page is cut back to its last newline. From offset 0 the limit of 8 covers abc, a newline
    // and defg, and only the first 4 bytes are returned; the next page starts at 0 + 4. The tail
    // ij has no newline and comes back as it is. An offset that is no number reads from 0.
    struct Page {
        const char* offset;
        const char* text;
        const char* bytes;
    } pages[] = {{"0", "abc\n", "4"}, {"4", "defgh\n", "6"}, {"10", "ij", "2"}, {"x", "abc\n", "4"}};
    for (const Page& p : pages) {
        auto page = j.status("", {{"log_offset", p.offset}, {"log_limit", "8"}});
        EXPECT_EQ(page["log_page"], p.text) << p.offset;
        EXPECT_EQ(page["log_page_bytes"], p.bytes) << p.offset;
        EXPECT_EQ(page["log_size"], "12");
        EXPECT_EQ(page["log_lines"], "2");
    }
    j.answer("printf 'abcdefghijkl'");
    ASSERT_EQ(j.start_check("").status, 0u);
    j.wait_done("");
    auto whole = j.status("", {{"log_offset", "0"}, {"log_limit", "8"}});
    EXPECT_EQ(whole["log_page"], "abcdefgh");  // a full page without a newline comes back whole
    // Without the paging pairs the status carries no page at all.
    EXPECT_EQ(j.status("").count("log_page"), 0u);
}

TEST(JobFramework, TrimmedLogKeepsOffsetsAndLineCount) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    BtrfsJobs j;
    if (j.disk.device.empty()) GTEST_SKIP() << "no loop device available";
    // Each line from yes is 17 bytes with its newline, and 70 MiB is no multiple of that: 4317665
    // whole lines and 15 bytes. The echo ends the cut line, hence the extra byte in kSize and the
    // extra line in log_lines. The sleep keeps the job running while its log is trimmed.
    j.answer("yes 0123456789abcdef | head -c 70M; echo; sleep 30");
    ASSERT_EQ(j.start_check("").status, 0u);
    constexpr long long kSize = (70LL << 20) + 1;
    std::map<std::string, std::string> front;
    // 70 MiB through the job's log takes a loaded machine a while.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Before the trim the first page holds text. Afterwards it is empty but still counts 1000
    // bytes, and that pair ends the loop. On a timeout the assertions below report what was last
    // seen.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        front = j.status("", {{"log_offset", "0"}, {"log_limit", "1000"}});
    } while ((front["log_page_bytes"] != "1000" || front["log_page"] != "") &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(front["log_size"], std::to_string(kSize));
    EXPECT_EQ(front["log_page"], "");
    EXPECT_EQ(front["log_page_bytes"], "1000");  // the reader moves past the trimmed range
    // Trimmed lines stay in the count.
    EXPECT_EQ(front["log_lines"], std::to_string((70LL << 20) / 17 + 1));
    // The cut is rounded down to a 4096-byte boundary, so slightly more than 32 MiB can stay:
    // 73400321 - 33554432 = 39845889, which becomes 39845888.
    long long kept_from = (kSize - (32LL << 20)) / 4096 * 4096;
    // The four bytes just before the cut are gone, while the page starting at the cut has text;
    // together they pin the boundary.
    auto last_dropped = j.status("", {{"log_offset", std::to_string(kept_from - 4)}, {"log_limit", "4"}});
    EXPECT_EQ(last_dropped["log_page"], "");
    auto kept = j.status("", {{"log_offset", std::to_string(kept_from)}, {"log_limit", "4096"}});
    EXPECT_FALSE(kept["log_page"].empty());
    j.status("", {{"action", "cancel"}});
    EXPECT_EQ(j.wait_done("")["state"], "cancelled");
}

TEST(JobFramework, RefusedRequestsStartNoTool) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    BtrfsJobs j;
    if (j.disk.device.empty()) GTEST_SKIP() << "no loop device available";
    GuestClient& c = j.jobs.client();
    // Mounted before the table so that the EACCES rows are about the destination path, and so that
    // the restore at the end can start.
    ASSERT_EQ(c.call(kMountHostShare).status, 0u);
    // The /../../x row begins with the share's path yet leads out of it, so comparing prefixes
    // alone would accept it. /dev/sda is refused because this agent was given only the loop
    // device.
    struct Case {
        Pairs pairs;
        std::uint32_t status;
        std::string message;
    } cases[] = {
        {{}, EINVAL, "start_job requires kind"},
        {{{"kind", ""}}, EINVAL, "start_job requires kind"},
        {{{"kind", "format_c"}}, EINVAL, "unsupported job kind format_c"},
        {{{"kind", "btrfs_check"}, {"device", "/etc/passwd"}}, EINVAL, "btrfs_check requires a block device"},
        {{{"kind", "btrfs_check"}, {"device", "/dev/sda"}}, EINVAL, "btrfs_check requires a block device"},
        {{{"kind", "btrfs_check"}, {"device", j.disk.device}, {"super_mirror", "3"}},
         EINVAL,
         "invalid btrfs_check parameters"},
        {{{"kind", "btrfs_check"}, {"device", j.disk.device}, {"tree_root", "12a"}},
         EINVAL,
         "invalid btrfs_check parameters"},
        {{{"kind", "btrfs_restore"}, {"device", j.disk.device}}, EINVAL, "btrfs_restore requires a block device and destination"},
        {{{"kind", "btrfs_restore"}, {"device", j.disk.device}, {"destination", "/run/out"}},
         EACCES,
         "destination /run/out must be inside the mounted host share"},
        {{{"kind", "btrfs_restore"}, {"device", j.disk.device}, {"destination", std::string(kShare) + "/../../x"}},
         EACCES,
         "destination " + std::string(kShare) + "/../../x must be inside the mounted host share"},
        {{{"kind", "relabel"}, {"device", j.disk.device}, {"label", "x"}},
         EINVAL,
         "relabel needs a session"},
    };
    for (const Case& k : cases) {
        Reply r = c.call(kStartJob, k.pairs);
        EXPECT_EQ(r.status, k.status) << k.message;
        EXPECT_EQ(r.message(), k.message);
    }
    // Checked before the restore below, which does call the tool. A refused start also leaves the
    // slot idle.
    EXPECT_EQ(calls_of(j.fakes), "");
    EXPECT_EQ(j.status("")["state"], "idle");

    // Shows how pairs become arguments: snapshots 1 gives -s, xattr 0 adds nothing, and root_id
    // and path_regex pass their values on. The regex holds shell characters and must arrive
    // unchanged. No answer is set for the fake, so the job's outcome is not checked.
    Reply restore = c.call(kStartJob, {{"kind", "btrfs_restore"},
                                       {"device", j.disk.device},
                                       {"destination", std::string(kShare) + "/out/vol"},
                                       {"snapshots", "1"},
                                       {"xattr", "0"},
                                       {"root_id", "256"},
                                       {"path_regex", "^/(|home)$"}});
    ASSERT_EQ(restore.status, 0u) << restore.message();
    EXPECT_EQ(restore.form()["last_output"],
              "btrfs restore started from " + j.disk.device + " into " + kShare + "/out/vol");
    j.wait_done("");
    EXPECT_NE(calls_of(j.fakes).find("btrfs restore -i -v -s -m -r 256 --path-regex ^/(|home)$ -- " + j.disk.device +
                                     " " + kShare + "/out/vol\n"),
              std::string::npos)
        << calls_of(j.fakes);
    struct stat st {};
    // The fake creates no folders, so out/vol was made on the agent's side before the tool ran.
    EXPECT_EQ(::stat((j.jobs.share() + "/out/vol").c_str(), &st), 0);
}

// relabel needs a disk the engine passed through: the test names its loop device sdy for the agent.
TEST(JobFramework, RelabelRenamesAnExt4Volume) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    LoopDevice disk(8 << 20);
    if (disk.device.empty()) GTEST_SKIP() << "no loop device available";
    ASSERT_EQ(run_shell("mkfs.ext4 -q -F '" + disk.device + "' >/dev/null 2>&1"), 0);
    AgentOptions options;
    options.devices = {disk.device};
    AgentProcess agent(options);
    GuestClient c = agent.connect();
    ASSERT_TRUE(pass_through(agent, disk, "sdy"));
    // expect_size and expect_serial describe the disk the caller means. The size stays at index 3,
    // which a case below relies on to change it.
    Pairs owner = {{"session", "r1"}, {"kind", "relabel"}, {"device", "/dev/sdy"},
                   {"expect_size", std::to_string(8 << 20)}, {"expect_serial", ""}};

    // Thirteen letters are one too many for xfs. The next case names no fstype and gets the limit
    // of 32, and its short label is refused for the slash with the same kind of message.
    Pairs too_long = owner;
    too_long.insert(too_long.end(), {{"fstype", "xfs"}, {"label", "ABCDEFGHIJKLM"}});
    EXPECT_EQ(c.call(kStartJob, too_long).message(), "invalid volume label (1-12 characters)");
    Pairs slash = owner;
    slash.insert(slash.end(), {{"label", "a/b"}});
    EXPECT_EQ(c.call(kStartJob, slash).message(), "invalid volume label (1-32 characters)");
    Pairs changed = owner;
    // A size that differs from the real 8 MiB means the name now stands for another disk, so the
    // request is stale rather than invalid.
    changed[3].second = "4096";
    changed.push_back({"label", "x"});
    EXPECT_EQ(c.call(kStartJob, changed).status, ESTALE);

    Pairs rename = owner;
    // The leading dash must not be taken for an option, and the space must not split the label.
    rename.push_back({"label", "-Backup 2"});
    Reply r = c.call(kStartJob, rename);
    ASSERT_EQ(r.status, 0u) << r.message();
    EXPECT_EQ(r.form()["last_output"], "renaming /dev/sdy");
    std::map<std::string, std::string> done;
    // The reply is assigned inside the condition, so done holds the latest status even when the
    // 100 rounds, about 10 seconds, run out.
    for (int i = 0; i < 100 && (done = c.call(kJobStatus, {{"session", "r1"}}).form())["state"] == "running"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(done["state"], "finished") << done["log_tail"];
    EXPECT_EQ(done["log_tail"].rfind("renaming ext4 on /dev/sdy\n", 0), 0u) << done["log_tail"];
    // With -p blkid probes the device itself and not its cache, so an old label cannot be
    // reported.
    FILE* p = ::popen(("blkid -p -o value -s LABEL '" + disk.device + "'").c_str(), "r");
    char line[64] = "";
    if (p != nullptr) {
        if (std::fgets(line, sizeof line, p) == nullptr) line[0] = 0;
        ::pclose(p);
    }
    EXPECT_STREQ(line, "-Backup 2\n");
}

// True while a process other than a zombie runs with exactly this argument vector.
bool process_runs(const std::string& argv_nul) {
    bool found = false;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            // Process folders in /proc have numeric names; the rest is skipped.
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            std::string dir = std::string("/proc/") + entry->d_name;
            std::string stat = read_file(dir + "/stat");
            // The program name sits in parentheses and may itself contain one, so the last one is
            // searched for. The state letter follows two places on, as the S in 1234 (sleep) S 1.
            std::size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
            if (read_file(dir + "/cmdline") == argv_nul) found = true;
        }
        ::closedir(proc);
    }
    return found;
}

// Members that stay in the tool's group, leave it for a session of their own, or lose their parent
// first: none outlives the job, whether the tool ends by itself or is cancelled, and the job runs
// until the last of them is gone.
TEST(JobFramework, NothingOfAJobOutlivesIt) {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    BtrfsJobs j;
    if (j.disk.device.empty()) GTEST_SKIP() << "no loop device available";
    // With these redirections a member does not keep the tool's output open, so the end of the
    // output cannot tell the agent whether members are left.
    const std::string quiet = " < /dev/null > /dev/null 2>&1";
    // Each case sleeps a different number of seconds, so its argument vector identifies its
    // member. The explicit length of 10 keeps the embedded NULs, and the literal is split because
    // \0 followed by 2 would be read as one octal escape.
    struct Case {
        std::string script;
        bool cancel;
        std::string member;  // the member's argument vector
        const char* state;
    } cases[] = {
        {"sleep 297" + quiet + " & echo left", false, std::string("sleep\0" "297\0", 10), "finished"},
        {"setsid sleep 296" + quiet + " & echo left", false, std::string("sleep\0" "296\0", 10), "finished"},
        {"(setsid sleep 295" + quiet + " &); echo left", false, std::string("sleep\0" "295\0", 10), "finished"},
        {"setsid sh -c 'trap \"\" TERM; sleep 294'" + quiet + " & echo left; sleep 60", true,
         std::string("sleep\0" "294\0", 10), "cancelled"},
    };
    for (const Case& c : cases) {
        j.answer(c.script);
        ASSERT_EQ(j.start_check("s1").status, 0u) << c.script;
        ASSERT_TRUE(j.wait_log("s1", "left")) << c.script;
        if (c.cancel) {
            // The tool can print left before the background shell has started its sleep. Unless
            // the member is seen first, the final check that it is gone would prove nothing.
            for (int i = 0; i < 100 && !process_runs(c.member); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(process_runs(c.member)) << c.script;
            j.status("s1", {{"action", "cancel"}});
        }
        // The members would sleep for almost five minutes, so a job that ends within this wait
        // shows they were ended early. In the cases without a cancel this does not turn the result
        // into a failure.
        auto done = j.wait_done("s1");
        EXPECT_EQ(done["state"], c.state) << c.script << ": " << done["log_tail"];
        EXPECT_FALSE(process_runs(c.member)) << c.script;
    }
}

// In process: the claims of a job on its disk, and its end learnt through the reaper core is handed.
TEST(JobBusy, ARunningJobClaimsItsDiskAndPartitions) {
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // The slot is a global shared by the process; it is filled by hand here and put back at the
    // end. The only ASSERT comes before this line, so the restore is always reached.
    SessionJob saved = session_less_job;
    set_job_reaper(reap_job);
    session_less_job.pid = child;
    session_less_job.finished = 0;
    std::snprintf(session_less_job.device, sizeof session_less_job.device, "/dev/sdb1");
    // A job on a partition claims that partition and the whole disk, but not a sibling partition.
    EXPECT_TRUE(path_used_by_job("/dev/sdb"));
    EXPECT_TRUE(path_used_by_job("/dev/sdb1"));
    EXPECT_FALSE(path_used_by_job("/dev/sdb2"));
    EXPECT_FALSE(path_used_by_job(""));
    std::snprintf(session_less_job.device, sizeof session_less_job.device, "/dev/nbd1");
    // A job on a whole disk claims its partitions. nbd10 begins with the same text as nbd1 but is
    // another disk, so a plain prefix match would be wrong.
    EXPECT_TRUE(path_used_by_job("/dev/nbd1p2"));
    EXPECT_FALSE(path_used_by_job("/dev/nbd10"));
    ::kill(child, SIGKILL);
    // The kill takes effect a little later, so the reaper is called repeatedly, for about a second
    // at most, until the slot no longer counts as running.
    for (int i = 0; i < 100 && job_running(session_less_job); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        job_reaper(session_less_job);
    }
    EXPECT_EQ(session_less_job.exit_code, 137);
    // The device name is still in the slot, but a finished job claims nothing.
    EXPECT_FALSE(path_used_by_job("/dev/nbd1"));
    session_less_job = saved;
}

}  // namespace
}  // namespace vellumd::testing
