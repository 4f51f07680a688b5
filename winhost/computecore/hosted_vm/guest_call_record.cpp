/*
 * Keeps a log of guest calls in test builds: load_guest_call_record() reads the file the
 * environment names into one process-wide Record, and the record_ functions append what it does
 * not hold yet. The path is also the switch: while it is empty, recording_guest_calls() is false
 * and append() returns at once. Loading has to come first, as it fills the record without taking
 * the mutex. Without KV_TEST_GATES the same functions do nothing or return empty lists, so callers
 * compile unchanged.
 */
#include "winhost/computecore/hosted_vm/guest_call_record.hpp"

#ifdef KV_TEST_GATES
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "winhost/computecore/hosted_vm/guest_call_list.hpp"
#endif

namespace hosted_vm {

#ifdef KV_TEST_GATES
namespace {

struct Record {
    std::string path;
    std::vector<long> calls;
    std::vector<std::uint32_t> ioctls;
    std::mutex mutex;
    // Lines read at the start and lines written since; calls and ioctls are filled at the start
    // only.
    std::set<std::string> lines;
};

Record& record() {
    static Record instance;
    return instance;
}

// Each line written whole at the file's end, so the launchers of tests run side by side share it.
void append(const std::string& line) {
    Record& r = record();
    if (r.path.empty()) return;
    {
        std::lock_guard lock(r.mutex);
        // insert() says false for a line already held, which keeps each line to one write per
        // launcher.
        if (!r.lines.insert(line).second) return;
    }
    const int fd = ::open(r.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

void load_guest_call_record() {
    const char* path = std::getenv("KESTRELVANE_HOSTED_GUEST_CALL_LOG");
    if (path == nullptr || *path == '\0') return;
    Record& r = record();
    r.path = path;
    std::ifstream file(r.path);
    for (std::string line; std::getline(file, line);) {
        // Mount lines are kept here alone, with no list of their own.
        r.lines.insert(line);
        std::istringstream words(line);
        std::string kind, value;
        words >> kind >> value;
        if (kind == "call") r.calls.push_back(std::strtol(value.c_str(), nullptr, 10));
        // Base 16 accepts the 0x that record_ioctl() writes: "ioctl 0x00004c00" gives 0x4c00.
        if (kind == "ioctl") r.ioctls.push_back(static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 16)));
    }
}

bool recording_guest_calls() { return !record().path.empty(); }
const std::vector<long>& recorded_system_calls() { return record().calls; }
const std::vector<std::uint32_t>& recorded_ioctls() { return record().ioctls; }

void record_system_call(long number) {
    append("call " + std::to_string(number) + " " + std::string(system_call_name(number)));
}

void record_ioctl(std::uint32_t request) {
    char text[32];
    std::snprintf(text, sizeof text, "ioctl 0x%08x", request);
    append(text);
}

void record_mount_type(std::string_view type) { append("mount " + std::string(type)); }

#else
void load_guest_call_record() {}
bool recording_guest_calls() { return false; }
const std::vector<long>& recorded_system_calls() {
    static const std::vector<long> none;
    return none;
}
const std::vector<std::uint32_t>& recorded_ioctls() {
    static const std::vector<std::uint32_t> none;
    return none;
}
void record_system_call(long) {}
void record_ioctl(std::uint32_t) {}
void record_mount_type(std::string_view) {}
#endif

}  // namespace hosted_vm
