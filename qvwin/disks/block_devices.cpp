#include "qvwin/disks/block_devices.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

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

}  // namespace

std::string sysfs_text(const std::string& name, const std::string& attribute) {
    std::ifstream in("/sys/class/block/" + name + "/" + attribute);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

std::vector<std::string> machine_whole_disks() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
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

std::optional<std::string> block_name_of(dev_t device) {
    std::error_code ec;
    auto link = fs::read_symlink(
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)),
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
    fs::path p = fs::canonical("/sys/class/block/" + name, ec);
    if (ec) return std::nullopt;
    if (fs::exists(p / "partition")) return p.parent_path().filename().string();
    return name;
}

std::vector<std::string> disks_under(const std::string& name) {
    std::vector<std::string> out;
    std::error_code ec;
    auto disk = whole_disk_of(name);
    if (!disk) return out;
    fs::path slaves = "/sys/class/block/" + *disk + "/slaves";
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
    for (const auto& e : fs::directory_iterator("/sys/class/block/" + disk, ec)) {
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

std::vector<MountEntry> current_mounts() {
    std::vector<MountEntry> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string id, parent, majmin, root, point;
        ss >> id >> parent >> majmin >> root >> point;
        std::string field;
        while (ss >> field && field != "-") {
        }
        std::string fstype;
        ss >> fstype;
        auto colon = majmin.find(':');
        if (colon == std::string::npos) continue;
        MountEntry e;
        try {
            e.device = makedev(std::stoul(majmin.substr(0, colon)), std::stoul(majmin.substr(colon + 1)));
        } catch (...) {
            continue;
        }
        e.mount_point = unescape_mount(point);
        e.fs_type = fstype;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace qvwin
