#include "guest/agent/jobs/imaging_maps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/files/served_paths.hpp"

namespace vellumd {

namespace {

// Far above any real map (a block line is about 40 bytes); a larger file is not read.
constexpr off_t kLargestMap = 256LL << 20;

struct KeptMap {
    std::string path;     // in the host share
    std::string working;  // the tool's own
    long long device_size = 0;
    std::string whole;  // what the share holds; empty until a whole map was seen
};

// Slots live for the agent's lifetime, so their addresses name them.
std::map<const SessionJob*, KeptMap>& kept_maps() {
    static std::map<const SessionJob*, KeptMap> maps;
    return maps;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\v\f";
    std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Splits off the next field separated by blanks; empty at the end.
std::string_view next_field(std::string_view& line) {
    line = trimmed(line);
    std::size_t end = line.find_first_of(" \t");
    std::string_view field = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
    return field;
}

// A decimal number, or a hexadecimal one after "0x" or "0X"; the whole field must be the number.
bool parse_map_number(std::string_view field, long long& value) {
    int base = 10;
    if (field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
        base = 16;
        field.remove_prefix(2);
    }
    if (field.empty() || field[0] == '-' || field[0] == '+') return false;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, base);
    return error == std::errc{} && end == field.data() + field.size();
}

// The file's text; none when it cannot be read, is no regular file or is larger than any map.
std::optional<std::string> read_small_file(const char* path) {
    FdOwner file(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestMap) {
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || static_cast<off_t>(text.size()) + n > kLargestMap) return std::nullopt;
        if (n == 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// Writes a file beside path and renames it over path, so a reader never sees it half written.
bool replace_file(const std::string& path, std::string_view text) {
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0644) == 0 && write_fully(fd, text.data(), text.size()) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool imaging_map_is_whole(std::string_view text, long long device_size) {
    bool status_line_seen = false;
    long long covered = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line[0] == '#') continue;
        long long position = 0;
        if (!status_line_seen) {
            // current position, current status, current pass
            if (!parse_map_number(next_field(line), position) || next_field(line).size() != 1) return false;
            status_line_seen = true;
            continue;
        }
        long long size = 0;
        std::string_view state = (parse_map_number(next_field(line), position) &&
                                  parse_map_number(next_field(line), size))
                                     ? next_field(line)
                                     : std::string_view{};
        if (state.size() != 1 || std::strchr("?*/-+", state[0]) == nullptr) return false;
        if (position != covered || size <= 0 || size > device_size - covered) return false;
        covered += size;
    }
    return status_line_seen && covered > 0 && covered == device_size;
}

std::string read_whole_imaging_map(const char* path, long long device_size) {
    std::optional<std::string> text = read_small_file(path);
    if (!text || !imaging_map_is_whole(*text, device_size)) return {};
    return std::move(*text);
}

std::string working_map_path(const SessionJob& job) {
    std::string path = job.log_path;
    constexpr std::string_view kLog = ".log";
    if (std::string_view(path).ends_with(kLog)) path.resize(path.size() - kLog.size());
    return path + ".map";
}

int prepare_working_map(const SessionJob& job, const char* path) {
    const std::string working = working_map_path(job);
    if (::unlink(working.c_str()) != 0 && errno != ENOENT) {
        int rc = errno;
        set_reply_text("removing %s failed: %s", working.c_str(), std::strerror(rc));
        return rc;
    }
    // A torn map is handed on as it is: the tool tells what it makes of it.
    std::optional<std::string> text = read_small_file(path);
    if (!text) return 0;
    if (int rc = make_dirs(kRunDir); rc != 0) return rc;
    FdOwner file(::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    int rc = file.fd < 0 ? errno : write_fully(file.fd, text->data(), text->size());
    if (rc != 0) set_reply_text("writing %s failed: %s", working.c_str(), std::strerror(rc));
    return rc;
}

void keep_job_map(const SessionJob& job, const char* path, long long device_size, std::string whole_before) {
    kept_maps()[&job] = KeptMap{path, working_map_path(job), device_size, std::move(whole_before)};
}

namespace {

void refresh(KeptMap& map) {
    std::string now = read_whole_imaging_map(map.working.c_str(), map.device_size);
    if (now.empty() || now == map.whole) return;
    if (replace_file(map.path, now)) map.whole = std::move(now);
}

}  // namespace

void refresh_kept_job_map(const SessionJob& job) {
    auto kept = kept_maps().find(&job);
    if (kept != kept_maps().end()) refresh(kept->second);
}

void refresh_all_kept_job_maps() {
    for (auto& [job, map] : kept_maps()) {
        if (job_running(*job)) refresh(map);
    }
}

void settle_kept_job_map(const SessionJob& job) {
    auto kept = kept_maps().find(&job);
    if (kept == kept_maps().end()) return;
    KeptMap& map = kept->second;
    refresh(map);
    if (!map.whole.empty() && read_whole_imaging_map(map.path.c_str(), map.device_size) != map.whole) {
        replace_file(map.path, map.whole);
    }
    ::unlink(map.working.c_str());
    kept_maps().erase(kept);
}

void forget_kept_job_map(const SessionJob& job) { kept_maps().erase(&job); }

}  // namespace vellumd
