#include "qvwin/disks/block_devices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace qvwin {
namespace fs = std::filesystem;

namespace {

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::string unescape_mount(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                char c = s[i + k];
                if (c < '0' || c > '7') ok = false;
                v = v * 8 + (c - '0');
            }
            if (ok) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::mutex view_lock;
SystemView& current_view() {
    static SystemView view;
    return view;
}
std::uint64_t view_generation = 0;

void add_unique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

fs::path class_block(const std::string& name) { return system_view().sys / "class" / "block" / name; }

// Every device of the btrfs file system that `name` belongs to; empty when it is none.
std::vector<std::string> btrfs_devices_of(const std::string& name) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& fsid : fs::directory_iterator(system_view().sys / "fs" / "btrfs", ec)) {
        fs::path devices = fsid.path() / "devices";
        if (!fs::exists(fs::symlink_status(devices / name, ec))) continue;
        for (const auto& d : fs::directory_iterator(devices, ec)) out.push_back(d.path().filename());
        std::sort(out.begin(), out.end());
        break;
    }
    return out;
}

std::mutex notice_lock;
std::function<void(const std::string&)>& device_notice() {
    static std::function<void(const std::string&)> notice;
    return notice;
}

void notice(const std::string& text) {
    std::function<void(const std::string&)> told;
    {
        std::lock_guard g(notice_lock);
        told = device_notice();
    }
    if (told) told(text);
}

// Which file a loop device reads is asked of sysfs and the mount table, which need no answer from
// that file's file system: a FUSE file whose server stopped answering (another program's disk, a
// VM killed at the wrong moment) would hold a question to the device (LOOP_GET_STATUS64 reads
// the file's attributes) for ever, and a thread stuck in the kernel holds the program's exit too.
// Only a backing file on the file system of the file looked for is asked about (its device and
// inode, by its name in this process's mounts), and that file system has just answered for it.
// The question still runs on a thread of its own and is waited for a bounded time; a device
// whose question is still out is not asked again meanwhile.
constexpr std::chrono::seconds kLoopAnswerWait{2};

// File systems whose files may carry other device numbers than their mount (btrfs subvolumes,
// overlay layers): their files are asked about whatever the mount's device.
bool files_carry_other_devices(const MountEntry& mount) {
    return mount.fs_type == "btrfs" || mount.fs_type == "overlay";
}

// Whether the file at `path` (as the kernel names it) may lie on the file system of `device`,
// told from the mount table alone: the deepest mount above the path, the last one there when
// several were mounted at one point.
bool may_lie_on(const std::vector<MountEntry>& mounts, const std::string& path, dev_t device) {
    const MountEntry* holder = nullptr;
    for (const auto& mount : mounts) {
        const std::string& point = mount.mount_point;
        const bool above = point == "/" || path == point ||
                           (path.size() > point.size() &&
                            path.compare(0, point.size(), point) == 0 && path[point.size()] == '/');
        if (above && (holder == nullptr || point.size() >= holder->mount_point.size()))
            holder = &mount;
    }
    return holder != nullptr && (holder->device == device || files_carry_other_devices(*holder));
}

struct LoopQuestion {
    std::mutex lock;
    std::condition_variable answered_cv;
    const std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
    bool answered = false;
    std::optional<std::pair<dev_t, ino_t>> file;  // none: no such file here
};

std::mutex questions_lock;
// Never destroyed: a question's thread may still end while the program exits.
std::map<std::string, std::shared_ptr<LoopQuestion>>& questions_out() {
    static auto* out = new std::map<std::string, std::shared_ptr<LoopQuestion>>;
    return *out;
}

// The device and inode of a loop device's backing file, found by its name in this process's
// mounts (a file of another mount namespace is never reached through it).
std::optional<std::pair<dev_t, ino_t>> ask_backing_file(const std::string& loop,
                                                        const std::string& backing) {
    std::shared_ptr<LoopQuestion> question;
    bool asked_already = false;
    {
        std::lock_guard g(questions_lock);
        auto& out = questions_out()[loop];
        asked_already = out != nullptr;
        if (!asked_already) out = std::make_shared<LoopQuestion>();
        question = out;
    }
    // Another caller's question, still out, is waited for only to the end of its own bound.
    if (asked_already) {
        std::unique_lock l(question->lock);
        question->answered_cv.wait_until(l, question->asked + kLoopAnswerWait, [&] { return question->answered; });
        return question->answered ? question->file : std::nullopt;
    }
    std::thread([question, loop, backing] {
        std::optional<std::pair<dev_t, ino_t>> file;
        struct stat status {};
        if (::stat(backing.c_str(), &status) == 0)
            file = std::make_pair(status.st_dev, status.st_ino);
        {
            std::lock_guard g(question->lock);
            question->file = file;
            question->answered = true;
        }
        question->answered_cv.notify_all();
        std::lock_guard g(questions_lock);
        auto found = questions_out().find(loop);
        if (found != questions_out().end() && found->second == question)
            questions_out().erase(found);
    }).detach();
    std::unique_lock l(question->lock);
    if (question->answered_cv.wait_until(l, question->asked + kLoopAnswerWait, [&] { return question->answered; }))
        return question->file;
    l.unlock();
    notice(fmt::format(
        "{} did not answer within {} s (its backing file's file system does not answer); it is "
        "left out until it does",
        (system_view().dev / loop).string(), kLoopAnswerWait.count()));
    return std::nullopt;
}

}  // namespace

SystemView system_view() {
    std::lock_guard g(view_lock);
    return current_view();
}

std::uint64_t system_view_generation() {
    std::lock_guard g(view_lock);
    return view_generation;
}

void set_system_view(SystemView view) {
    std::lock_guard g(view_lock);
    current_view() = std::move(view);
    ++view_generation;
}

std::string sysfs_text(const std::string& name, const std::string& attribute) {
    std::ifstream in(class_block(name) / attribute);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

std::vector<std::string> machine_whole_disks() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(system_view().sys / "block", ec)) {
        std::string n = e.path().filename();
        if (starts_with(n, "loop") || starts_with(n, "ram") || starts_with(n, "zram") ||
            starts_with(n, "sr") || starts_with(n, "dm-") || starts_with(n, "md") ||
            starts_with(n, "nbd") || starts_with(n, "fd"))
            continue;
        out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> loop_device_backed_by(dev_t device, ino_t inode) {
    std::error_code ec;
    const std::vector<MountEntry> mounts = current_mounts();
    for (const auto& e : fs::directory_iterator(system_view().sys / "block", ec)) {
        const std::string name = e.path().filename();
        if (!starts_with(name, "loop") || !fs::exists(e.path() / "loop", ec)) continue;
        // The name is only where to look: the file found there is compared by device and inode.
        const std::string backing = sysfs_text(name, "loop/backing_file");
        if (backing.empty() || !may_lie_on(mounts, backing, device)) continue;
        auto answer = ask_backing_file(name, backing);
        if (answer && answer->first == device && answer->second == inode) return name;
    }
    return std::nullopt;
}

void set_device_notice(std::function<void(const std::string&)> notice) {
    std::lock_guard g(notice_lock);
    device_notice() = std::move(notice);
}

std::optional<std::string> block_name_of(dev_t device) {
    std::error_code ec;
    auto link = fs::read_symlink(
        system_view().sys / "dev" / "block" / (std::to_string(major(device)) + ":" + std::to_string(minor(device))),
        ec);
    if (ec) return std::nullopt;
    return link.filename().string();
}

std::optional<dev_t> block_device_of(const std::string& name) {
    std::string t = sysfs_text(name, "dev");
    auto colon = t.find(':');
    if (colon == std::string::npos) return std::nullopt;
    try {
        return makedev(std::stoul(t.substr(0, colon)), std::stoul(t.substr(colon + 1)));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> whole_disk_of(const std::string& name) {
    std::error_code ec;
    fs::path p = fs::canonical(class_block(name), ec);
    if (ec) return std::nullopt;
    if (fs::exists(p / "partition")) return p.parent_path().filename().string();
    return name;
}

std::vector<std::string> disks_under(const std::string& name) {
    std::vector<std::string> out;
    std::error_code ec;
    auto disk = whole_disk_of(name);
    if (!disk) return out;
    fs::path slaves = class_block(*disk) / "slaves";
    bool any = false;
    for (const auto& e : fs::directory_iterator(slaves, ec)) {
        any = true;
        for (auto& d : disks_under(e.path().filename())) {
            if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
        }
    }
    if (!any) out.push_back(*disk);
    return out;
}

std::vector<std::string> partitions_of(const std::string& disk) {
    std::vector<std::pair<int, std::string>> parts;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(class_block(disk), ec)) {
        if (!fs::exists(e.path() / "partition")) continue;
        std::string name = e.path().filename();
        int number = 0;
        try {
            number = std::stoi(sysfs_text(name, "partition"));
        } catch (...) {
        }
        parts.emplace_back(number, name);
    }
    std::sort(parts.begin(), parts.end());
    std::vector<std::string> out;
    for (auto& p : parts) out.push_back(p.second);
    return out;
}

std::optional<std::string> block_name_of_path(const fs::path& path) {
    fs::path at = path;
    std::string text = path.string();
    if (text.rfind("/dev/", 0) == 0) at = system_view().dev / text.substr(5);
    struct stat st;
    if (::stat(at.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return block_name_of(st.st_rdev);
}

std::vector<MountEntry> current_mounts() {
    std::vector<MountEntry> out;
    std::ifstream in(system_view().mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string id, parent, majmin, root, point, options;
        ss >> id >> parent >> majmin >> root >> point >> options;
        std::string field;
        while (ss >> field && field != "-") {
        }
        std::string fstype, source, super_options;
        ss >> fstype >> source >> super_options;
        auto colon = majmin.find(':');
        if (colon == std::string::npos) continue;
        MountEntry e;
        try {
            e.mount_id = std::stoull(id);
            e.device = makedev(std::stoul(majmin.substr(0, colon)), std::stoul(majmin.substr(colon + 1)));
        } catch (...) {
            continue;
        }
        e.root = unescape_mount(root);
        e.mount_point = unescape_mount(point);
        e.mount_options = options;
        e.fs_type = fstype;
        e.source = unescape_mount(source);
        e.super_options = super_options;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> mount_block_devices(const MountEntry& mount) {
    std::vector<std::string> out;
    if (major(mount.device) != 0) {
        if (auto name = block_name_of(mount.device)) out.push_back(*name);
    }
    // An anonymous device number: the source names the device.
    if (out.empty() && !mount.source.empty() && mount.source[0] == '/') {
        if (auto name = block_name_of_path(mount.source)) out.push_back(*name);
    }
    if (!out.empty() && mount.fs_type == "btrfs") {
        for (const auto& d : btrfs_devices_of(out.front())) add_unique(out, d);
    }
    return out;
}

std::vector<HostVolume> host_volumes() {
    std::vector<HostVolume> out;
    auto find = [&](const std::string& device) {
        return std::find_if(out.begin(), out.end(), [&](const HostVolume& v) { return v.device == device; });
    };
    for (auto& m : current_mounts()) {
        auto members = mount_block_devices(m);
        if (members.empty()) continue;
        std::string device = "/dev/" + members.front();
        auto it = find(device);
        if (it == out.end()) {
            out.push_back(HostVolume{device, std::move(members), {}, false});
            it = std::prev(out.end());
        }
        it->mounts.push_back(std::move(m));
    }
    std::ifstream swaps(system_view().swaps);
    std::string line;
    std::getline(swaps, line);  // the heading
    while (std::getline(swaps, line)) {
        std::istringstream ss(line);
        std::string file, type;
        ss >> file >> type;
        if (type != "partition") continue;  // a swap file keeps its file system busy, not a device
        auto name = block_name_of_path(unescape_mount(file));
        if (!name || find("/dev/" + *name) != out.end()) continue;
        out.push_back(HostVolume{"/dev/" + *name, {*name}, {}, true});
    }
    return out;
}

}  // namespace qvwin
