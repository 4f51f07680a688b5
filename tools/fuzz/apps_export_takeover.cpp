// A resumed export's take-over of a journal on a real target folder: the journal, and the
// copies written down before their renames, are the input (split at the first NUL byte); the
// folder holds copies, unfinished copies and a user's file. Whatever the journal says, the
// take-over changes no file of the user's and no copy, writes nothing outside the folder, and
// the names it then hands out are safe and used once.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "apps/common/base/sha256.hpp"
#include "apps/common/desktop/app_log.hpp"
#include "apps/common/export/export_folder.hpp"
#include "apps/common/export/export_folder_lock.hpp"
#include "apps/common/export/export_journal.hpp"
#include "apps/common/export/export_named_copies.hpp"
#include "apps/common/export/export_planning.hpp"
#include "apps/common/export/export_run.hpp"
#include "apps/common/export/export_target.hpp"

namespace {

namespace fs = std::filesystem;

std::string digest_of(std::string_view bytes) {
    apps::Sha256State state;
    state.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return apps::lower_hex(apps::sha256_finish(std::move(state)));
}

// The source: the bytes of the files the folder holds copies of.
class FixedSource : public apps::ExportSource {
  public:
    std::map<std::string, std::string, std::less<>> files;
    std::expected<std::vector<apps::DirEntry>, apps::ReadError> list_directory(std::string_view) override {
        return std::unexpected(apps::ReadError{"not listed", 5});
    }
    std::expected<std::string, apps::ReadError> read_range(std::string_view, std::uint64_t,
                                                           std::uint64_t, std::uint32_t) override {
        return std::unexpected(apps::ReadError{"not read", 5});
    }
    std::expected<std::string, std::string> hash_file(std::string_view path, std::uint32_t) override {
        auto it = files.find(path);
        if (it == files.end()) return std::unexpected("no such file");
        return digest_of(it->second);
    }
};

class NoSink : public apps::ExportProgressSink {
  public:
    void report_progress(const apps::ExportProgress&) override {}
};

struct Folder {
    fs::path root;
    fs::path target;
    // Files that are no unfinished copy, with their bytes: none may change.
    std::map<fs::path, std::string> kept;
    Folder() {
        char name[] = "/tmp/fuzz-export-takeover-XXXXXX";
        root = ::mkdtemp(name);
        target = root / "target";
        ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
        apps::set_app_folder_name("Fuzz");
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void put(const fs::path& relative, const std::string& bytes, bool keep) {
        fs::create_directories((target / relative).parent_path());
        std::ofstream(target / relative, std::ios::binary) << bytes;
        if (keep) kept[relative] = bytes;
    }
    void lay_out() {
        std::error_code ec;
        fs::remove_all(target, ec);
        fs::remove_all(root / "local", ec);
        kept.clear();
        put("vol/a.bin", std::string(3000, 'a'), true);
        put("vol/b.bin", "the user's own", true);
        put("vol/c.bin.kestrelvane-part", std::string(1500, 'c'), false);
        put("vol/d.bin.kestrelvane-part", "", false);
        put("outside.txt", "beside the copies", true);
        fs::create_directories(apps::export_folder_path(target));
        ::link((target / "vol/a.bin").c_str(), (target / "vol/a.bin.kestrelvane-part").c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    static FixedSource source;
    source.files = {{"/vol/a.bin", std::string(3000, 'a')}, {"/vol/b.bin", std::string(14, 'b')},
                    {"/vol/c.bin", std::string(3000, 'c')}};
    folder.lay_out();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    std::ofstream(apps::export_journal_path(folder.target), std::ios::binary) << input.substr(0, nul);
    if (nul != std::string_view::npos)
        std::ofstream(apps::named_copies_path(folder.target), std::ios::binary) << input.substr(nul + 1);

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    apps::ExportRun run = apps::new_export_run(source, "", {"/vol"}, folder.target, {},
                                               apps::ExportVerification::Destination, cancel);
    apps::export_set_source_id(run, "disk-1");
    auto lock = apps::lock_export_folder(apps::export_folder_path(folder.target));
    if (!lock) __builtin_trap();
    NoSink sink;
    apps::take_over_export_journal(run, sink);
    apps::assign_local_names(run);

    for (const auto& [relative, bytes] : folder.kept) {
        std::ifstream in(folder.target / relative, std::ios::binary);
        std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) __builtin_trap();
        if (now != bytes) __builtin_trap();
    }
    std::set<std::string> names;
    for (const apps::ExportRecord& r : run.this_run) {
        if (r.local_path.empty()) continue;
        if (!apps::is_safe_relative_path(r.local_path)) __builtin_trap();
        if (!names.insert(r.local_path).second) __builtin_trap();
    }
    // Nothing is written beside the target folder.
    for (const auto& entry : fs::directory_iterator(folder.root)) {
        const std::string name = entry.path().filename().string();
        if (name != "target" && name != "local") __builtin_trap();
    }
    return 0;
}
