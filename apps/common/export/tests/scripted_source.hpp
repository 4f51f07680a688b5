// Test support: an export source whose files live in memory, with faults placed on byte ranges,
// and a progress sink that keeps every call.
#pragma once

#include <signal.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/common/export/export_run.hpp"
#include "apps/common/text/names.hpp"
#include "apps/common/base/sha256.hpp"

namespace apps::testing {

struct ScriptedFile {
    ScriptedFile() = default;
    ScriptedFile(std::string content, std::string kind = "regular",
                 std::optional<std::uint64_t> listed = std::nullopt)
        : bytes(std::move(content)), type(std::move(kind)), listed_size(listed) {}
    std::string bytes;
    std::string type = "regular";
    // Listed size when it differs from the bytes (a source that ends early).
    std::optional<std::uint64_t> listed_size;
    std::string mtime = "1600000000";
};

// Every read that touches [offset, offset + length) of the file fails with the code.
struct ReadFault {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::int32_t code = 5;
    // Only reads of at least this many bytes fail (an area that answers small reads slowly).
    std::uint64_t min_length = 0;
    std::string message = "read failed";
};

inline std::string pattern_bytes(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761U + 1;
    for (char& c : bytes) {
        x = x * 1664525U + 1013904223U;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

inline std::string sha256_hex(std::string_view bytes) {
    Sha256State state;
    state.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return lower_hex(sha256_finish(std::move(state)));
}

class ScriptedSource : public ExportSource {
  public:
    std::map<std::string, ScriptedFile> files;
    std::set<std::string> unlistable;
    std::vector<ReadFault> faults;
    // Reads answer more bytes than asked for.
    bool overlong = false;
    // From this read on (counted from 1) every read answers 3305, as after a lost link.
    std::optional<int> dies_at_read;
    // The process kills itself at this read (counted from 1).
    std::optional<int> kill_at_read;
    std::function<void(std::string_view path, std::uint64_t offset)> on_read;
    int reads = 0;
    // The time-outs of the reads that timed out, added up: how long a real source kept the copy.
    std::uint64_t waited_ms = 0;
    // The source gives no digests (a guest that cannot hash).
    bool hashes = true;

    std::expected<std::vector<DirEntry>, ReadError> list_directory(
        std::string_view folder) override {
        std::string f(folder);
        if (unlistable.contains(f)) return std::unexpected(ReadError{"Input/output error", kReadIoError});
        std::string prefix = f == "/" ? "/" : f + "/";
        std::vector<DirEntry> out;
        std::set<std::string> folders;
        bool any = false;
        for (const auto& [path, file] : files) {
            if (!path.starts_with(prefix)) continue;
            any = true;
            std::string rest = path.substr(prefix.size());
            std::size_t slash = rest.find('/');
            if (slash != std::string::npos) {
                std::string name = rest.substr(0, slash);
                if (folders.insert(name).second)
                    out.push_back({name, prefix + name, "1600000000", "directory", {}, 0, true});
                continue;
            }
            out.push_back({rest, path, file.mtime, file.type, {},
                           file.listed_size.value_or(file.bytes.size()), false});
        }
        if (!any) return std::unexpected(ReadError{"No such file or directory", ENOENT});
        sort_dir_entries(out);
        return out;
    }

    std::expected<std::string, ReadError> read_range(std::string_view path, std::uint64_t offset,
                                                     std::uint64_t length,
                                                     std::uint32_t timeout_ms) override {
        ++reads;
        if (kill_at_read && reads == *kill_at_read) ::raise(SIGKILL);
        if (on_read) on_read(path, offset);
        if (dies_at_read && reads >= *dies_at_read)
            return std::unexpected(ReadError{"engine connection lost", kEngineLinkBroken});
        for (const ReadFault& fault : faults) {
            if (fault.path == path && offset < fault.offset + fault.length &&
                fault.offset < offset + length && length >= fault.min_length) {
                if (fault.code == kReadTimedOut) waited_ms += timeout_ms;
                return std::unexpected(ReadError{fault.message, fault.code});
            }
        }
        auto it = files.find(std::string(path));
        if (it == files.end()) return std::unexpected(ReadError{"No such file", 2});
        const std::string& bytes = it->second.bytes;
        if (offset >= bytes.size()) return std::string();
        std::string out = bytes.substr(offset, length);
        if (overlong && out.size() == length) out += std::string(4096, 'X');
        return out;
    }

    std::expected<std::string, std::string> hash_file(std::string_view path,
                                                      std::uint32_t) override {
        auto it = files.find(std::string(path));
        if (!hashes || it == files.end()) return std::unexpected("No such file");
        return sha256_hex(it->second.bytes);
    }
};

class RecordingSink : public ExportProgressSink {
  public:
    std::vector<ExportProgress> calls;
    std::function<void(const ExportProgress&)> hook;
    void report_progress(const ExportProgress& progress) override {
        calls.push_back(progress);
        if (hook) hook(progress);
    }
    std::vector<ExportPause> pauses;
    void report_source_pause(const ExportPause& pause) override { pauses.push_back(pause); }
};

}  // namespace apps::testing
