#include "qvwin/disks/logical_drives.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qvwin/base/host_paths.hpp"

namespace qvwin {
namespace {

// Mount points in the mount table escape white space and "\" as three octal digits.
std::string unescaped(const std::string& field) {
    auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            int code = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out.push_back(static_cast<char>(code));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

}  // namespace

// Read from the mount table alone: asking a mounted letter itself would wait on whatever serves
// it, and a letter whose guest is stuck would hold up every new one.
std::uint32_t logical_drives() {
    std::uint32_t mask = 1u << 2;
    std::error_code ec;
    std::filesystem::path drives = std::filesystem::weakly_canonical(host_root() / "drives", ec);
    if (ec) return mask;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
        std::filesystem::path point = unescaped(mount_point);
        std::string name = point.filename().string();
        if (point.parent_path() != drives || name.size() != 1 || name[0] < 'D' || name[0] > 'Z') continue;
        mask |= 1u << (name[0] - 'A');
    }
    return mask;
}

}  // namespace qvwin
