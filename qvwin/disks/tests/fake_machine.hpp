// Test support: a made-up machine for the disk numbering: a fake /sys with whole disks and
// their partitions, a fake /dev of plain files and a fake mount table. The real disks of this
// machine are never looked at while it is in place.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "qvwin/base/tests/test_support.hpp"
#include "qvwin/disks/block_devices.hpp"

namespace qvwin::testing {

class FakeMachine {
public:
    FakeMachine() {
        namespace fs = std::filesystem;
        for (const char* d : {"sys/block", "sys/class/block", "sys/dev/block", "sys/devices/pci0/host0", "dev"})
            fs::create_directories(dir_.path() / d);
        set_mounts({});
        std::ofstream(dir_.path() / "swaps") << "Filename\tType\tSize\tUsed\tPriority\n";
        set_system_view({dir_.path() / "sys", dir_.path() / "dev", dir_.path() / "mountinfo", dir_.path() / "swaps"});
    }
    ~FakeMachine() { set_system_view({}); }
    FakeMachine(const FakeMachine&) = delete;
    FakeMachine& operator=(const FakeMachine&) = delete;

    // A whole disk "sdX" with device number "8:0" and its partitions (name, device number).
    void plug(const std::string& name, const std::string& number,
              const std::vector<std::pair<std::string, std::string>>& partitions = {}) {
        namespace fs = std::filesystem;
        fs::path device = devices() / name;
        fs::create_directories(device);
        std::ofstream(device / "dev") << number << "\n";
        link("../devices/pci0/host0/" + name, sys() / "block" / name);
        link("../../devices/pci0/host0/" + name, sys() / "class" / "block" / name);
        link("../../devices/pci0/host0/" + name, sys() / "dev" / "block" / number);
        for (const auto& [part, part_number] : partitions) {
            fs::create_directories(device / part);
            std::ofstream(device / part / "dev") << part_number << "\n";
            std::ofstream(device / part / "partition") << "1\n";
            link("../../devices/pci0/host0/" + name + "/" + part, sys() / "class" / "block" / part);
            link("../../devices/pci0/host0/" + name + "/" + part, sys() / "dev" / "block" / part_number);
        }
        make_sparse(dir_.path() / "dev" / name, 1 << 20);
    }
    void unplug(const std::string& name) {
        namespace fs = std::filesystem;
        std::error_code ec;
        for (const auto& base : {sys() / "block", sys() / "class" / "block", sys() / "dev" / "block"}) {
            for (const auto& e : fs::directory_iterator(base, ec)) {
                auto target = fs::read_symlink(e.path(), ec).string();
                if (target.find("/host0/" + name) != std::string::npos) fs::remove(e.path(), ec);
            }
        }
        fs::remove_all(devices() / name, ec);
        fs::remove(dir_.path() / "dev" / name, ec);
    }
    // Mount table lines after the mount id, parent id: "8:17 / / rw - ext4 /dev/sdb1 rw".
    void set_mounts(const std::vector<std::string>& lines) {
        std::ofstream out(dir_.path() / "mountinfo");
        int id = 20;
        for (const auto& line : lines) out << id++ << " 1 " << line << "\n";
    }
    std::filesystem::path path() const { return dir_.path(); }

private:
    std::filesystem::path sys() const { return dir_.path() / "sys"; }
    std::filesystem::path devices() const { return sys() / "devices" / "pci0" / "host0"; }
    static void link(const std::string& target, const std::filesystem::path& at) {
        std::error_code ec;
        std::filesystem::create_directory_symlink(target, at, ec);
    }
    TempDir dir_;
};

// The machine's disks (the fake ones while a FakeMachine is in place) are shown for a scope.
class RealDisksShown {
public:
    RealDisksShown() { ::unsetenv("KESTRELVANE_LISTED_DISKS_ONLY"); }
    ~RealDisksShown() { ::setenv("KESTRELVANE_LISTED_DISKS_ONLY", "1", 1); }
    RealDisksShown(const RealDisksShown&) = delete;
    RealDisksShown& operator=(const RealDisksShown&) = delete;
};

}  // namespace qvwin::testing
