// Exporting 2 GiB with destination verification, read through the real guest agent's listing and
// readFile: one big file, then 20,000 small files. Measured against cp of the same files from
// the volume as the host sees it plus sha256sum of the copies. The export flushes every copy to
// the disk before verifying it; for many small files that flush is most of its time.
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "agent_harness.hpp"
#include "apps/common/export/export_run.hpp"
#include "bench_timing.hpp"
#include "qvproto/guest_frame.hpp"
#include "tools/bench/bench_table.hpp"

using namespace vellumd::testing;
using qvproto::GuestOp;

namespace {

// Where the agent sees the tmpfs that main mounts: `vol/big.bin` under the host's folder is
// `vol/big.bin` under this path.
constexpr const char* kServed = "/run/kestrelvane/vol/bench";

// Answers the export's questions with guest calls, one reply at a time. It keeps only a reference
// to the client, which must outlive it.
class AgentSource : public apps::ExportSource {
  public:
    explicit AgentSource(GuestClient& client) : client_(client) {}

    // Asks for pages of up to 4096 entries until a reply carries no paging line. An error on a
    // later page drops the entries already gathered, so a caller gets the whole folder or none of
    // it.
    std::expected<std::vector<apps::DirEntry>, apps::ReadError> list_directory(
        std::string_view folder) override {
        std::vector<apps::DirEntry> entries;
        long long offset = 0;
        for (;;) {
            Reply r = call(GuestOp::listDirectoryDetailed, {{"path", std::string(folder)},
                                                            {"offset", std::to_string(offset)},
                                                            {"limit", "4096"}});
            if (r.status != 0) return std::unexpected(apps::ReadError{r.message(), static_cast<int>(r.status)});
            // The paging line is sought from the end and counts only at the start of the body or
            // just after a newline, so the same text in the middle of a record does not pass for
            // it.
            std::size_t paging = r.body.rfind("more=1&next_offset=");
            bool more = paging != std::string::npos && (paging == 0 || r.body[paging - 1] == '\n');
            std::string body = more ? r.body.substr(0, paging) : r.body;
            auto records = apps::parse_guest_records(body);
            auto page = apps::read_dir_entries(records, folder);
            entries.insert(entries.end(), page.begin(), page.end());
            if (!more) break;
            // 19 is the length of `more=1&next_offset=`: from `more=1&next_offset=4096` the next
            // request starts at 4096.
            offset = std::stoll(r.body.substr(paging + 19));
        }
        // Sorted once over the joined pages, so the order does not depend on where the pages were
        // cut.
        apps::sort_dir_entries(entries);
        return entries;
    }

    std::expected<std::string, apps::ReadError> read_range(std::string_view path,
                                                           std::uint64_t offset,
                                                           std::uint64_t length,
                                                           std::uint32_t timeout_ms) override {
        Reply r = call(GuestOp::readFile, {{"path", std::string(path)},
                                           {"offset", std::to_string(offset)},
                                           {"length", std::to_string(length)},
                                           {"timeout_ms", std::to_string(timeout_ms)}});
        if (r.status != 0)
            return std::unexpected(apps::ReadError{r.message(), static_cast<std::int32_t>(r.status)});
        return std::move(r.body);
    }

    std::expected<std::string, std::string> hash_file(std::string_view, std::uint32_t) override {
        return std::unexpected("not used");
    }

  private:
    Reply call(GuestOp op, const std::vector<std::pair<std::string, std::string>>& pairs) {
        return client_.call(static_cast<std::uint16_t>(op), pairs);
    }
    GuestClient& client_;
};

class NoProgress : public apps::ExportProgressSink {
  public:
    void report_progress(const apps::ExportProgress&) override {}
};

// Times the reference first, then the export, each into an emptied `out`. `item` is relative both
// to `data` on the host and to `kServed` in the agent. The ratio is reference over export, so
// higher is better: 4 s against 8 s gives 0.50.
void compare(const char* what, double goal, AgentSource& source, const std::string& data,
             const std::string& out, const std::string& item) {
    run_shell("rm -rf '" + out + "' && mkdir -p '" + out + "'");
    double reference = seconds_of([&] {
        // The `sync` is inside the timed part, so the reference pays for flushing its copies too.
        run_shell("cp -r '" + data + "/" + item + "' '" + out + "/' && sync && find '" + out +
                  "' -type f -print0 | xargs -0 sha256sum >/dev/null");
    });
    // This `sync` is outside the timing: writes still pending from the reference are not charged
    // to the export.
    run_shell("rm -rf '" + out + "' && mkdir -p '" + out + "' && sync");
    NoProgress sink;
    bool ok = false;
    double exported = seconds_of([&] {
        auto run = apps::new_export_run(source, kServed, {std::string(kServed) + "/" + item}, out,
                                        {}, apps::ExportVerification::Destination, nullptr);
        auto summary = apps::run_export(std::move(run), sink);
        // A run that stopped early or skipped files would look fast, so it counts only when
        // complete, without failures or mismatches; without a summary `ok` is false.
        ok = summary && summary->completed && summary->failed_count == 0 &&
             summary->mismatched_count == 0;
    });
    std::printf("%s: export with verification %.2f s, cp + sha256sum %.2f s; ratio %.2f%s\n", what,
                exported, reference, reference / exported, ok ? "" : " (EXPORT FAILED)");
    bench::table_row(std::string("export ") + what + " / cp + sha256sum", bench::printed("%.2f", reference / exported),
                     bench::printed(">= %.1f", goal), bench::printed("cp + sha256sum %.2f s", reference),
                     ok && reference / exported >= goal);
}

}  // namespace

int main() {
    std::string reason = agent_skip_reason();
    if (!reason.empty()) {
        std::printf("bench_export skipped: %s\n", reason.c_str());
        return 0;
    }
    std::string dir = make_temp_dir("bench-export");
    // 2200 MiB holds one data set of 2048 MiB, not two, so the big file is removed before the
    // small ones are made.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2200m,nr_inodes=100000") != 0) {
        std::printf("bench_export skipped: no tmpfs\n");
        return 0;
    }
    std::string data = dir + "/vol";
    std::string out = make_temp_dir("bench-export-out");
    AgentOptions options;
    options.binds = {{dir, kServed}};
    AgentProcess agent(options);
    GuestClient client = agent.connect();
    AgentSource source(client);

    // Made after the agent has started; the bind shows the same tmpfs, so the agent sees files
    // added later.
    run_shell("mkdir -p '" + data + "' && head -c 2147483648 /dev/urandom > '" + data + "/big.bin'");
    compare("one 2 GiB file (goal >= 0.5)", 0.5, source, dir, out, "vol/big.bin");
    // 20,000 files of 107,374 bytes make 2,147,480,000 bytes, just under the big file's 2 GiB.
    run_shell("rm -f '" + data + "/big.bin' && mkdir -p '" + data + "/many' && cd '" + data +
              "/many' && for i in $(seq 1 20000); do head -c 107374 /dev/urandom > f$i.bin; done");
    compare("20,000 files of 105 KiB (goal >= 0.3)", 0.3, source, dir, out, "vol/many");
    // The agent lives until main returns and may still hold the tmpfs, so the unmount below is a
    // lazy one, which works on a busy mount.
    run_shell("rm -rf '" + out + "'");
    ::umount2(dir.c_str(), MNT_DETACH);
    ::rmdir(dir.c_str());
    // A missed goal does not change the exit status; it shows only in the table row.
    return 0;
}
