#include "qvwin/disks/disk_enum.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <map>

#include "qvwin/disks/block_devices.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/disks/fs_signatures.hpp"
#include "qvwin/base/host_paths.hpp"

namespace qvwin {
namespace fs = std::filesystem;

namespace {

std::map<std::uint32_t, fs::path> disk_table() {
    std::map<std::uint32_t, fs::path> table;
    for (std::uint32_t n = 0; n <= kMaxDiskNumber; ++n) {
        fs::path p = listed_disks_dir() / ("disk" + std::to_string(n));
        std::error_code ec;
        if (fs::is_symlink(p, ec) || fs::exists(p, ec)) table[n] = p;
    }
    if (listed_disks_only()) return table;
    std::uint32_t next = 0;
    for (const auto& name : machine_whole_disks()) {
        while (next <= kMaxDiskNumber && table.count(next) != 0) ++next;
        if (next > kMaxDiskNumber) break;
        table[next] = "/dev/" + name;
    }
    return table;
}

std::optional<std::string> block_name_of_path(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return block_name_of(st.st_rdev);
}

std::string bus_of_block(const std::string& name) {
    if (name.rfind("loop", 0) == 0) return bus_type_name(15);
    std::error_code ec;
    std::string dev = fs::canonical("/sys/class/block/" + name, ec).string();
    if (ec) return {};
    if (dev.find("/usb") != std::string::npos) return bus_type_name(7);
    if (dev.find("/nvme") != std::string::npos) return bus_type_name(17);
    if (dev.find("/mmc") != std::string::npos) return bus_type_name(12);
    if (dev.find("/ata") != std::string::npos) return bus_type_name(11);
    if (dev.find("/virtio") != std::string::npos) return bus_type_name(14);
    if (dev.find("/host") != std::string::npos) return bus_type_name(1);
    return {};
}

std::uint64_t block_size_of_fd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    std::uint64_t size = 0;
    if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &size) == 0) return size;
    return 0;
}

WindowsVolume describe_volume(const std::string& device, const std::vector<MountEntry>& mounts,
                              dev_t dev) {
    WindowsVolume v;
    v.volume_name = device;
    for (const auto& m : mounts) {
        if (m.device != dev) continue;
        if (!v.mount_path) {
            v.mount_path = m.mount_point;
            v.file_system = m.fs_type;
        }
    }
    Fd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) {
        std::vector<std::uint8_t> head(kProbeReadSize);
        ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
        if (n > 0) {
            if (auto id = identify_file_system(head.data(), static_cast<std::size_t>(n)))
                v.label = id->label;
        }
    }
    struct statvfs sv;
    if (v.mount_path && ::statvfs(v.mount_path->c_str(), &sv) == 0) {
        v.size = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
        v.free = static_cast<std::uint64_t>(sv.f_bfree) * sv.f_frsize;
    }
    return v;
}

}  // namespace

std::string bus_type_name(std::uint32_t t) {
    switch (t) {
        case 1: return "SCSI";
        case 2: return "ATAPI";
        case 3: return "ATA";
        case 4: return "1394";
        case 7: return "USB";
        case 8: return "RAID";
        case 9: return "iSCSI";
        case 10: return "SAS";
        case 11: return "SATA";
        case 12: return "SD";
        case 13: return "MMC";
        case 14:
        case 15: return "Virtual";
        case 16: return "Spaces";
        case 17: return "NVMe";
        case 19: return "UFS";
        default: return {};
    }
}

std::string model_text(const std::string& vendor, const std::string& product) {
    if (!vendor.empty() && product.rfind(vendor, 0) != 0) return vendor + " " + product;
    return product;
}

std::string read_descriptor_text(const std::uint8_t* d, std::size_t size, std::uint32_t offset) {
    if (offset == 0 || offset >= size) return {};
    std::size_t end = offset;
    while (end < size && d[end] != 0) ++end;
    return trim_white(utf8_lossy(d + offset, end - offset));
}

std::optional<fs::path> physical_drive_target(std::uint32_t number) {
    auto table = disk_table();
    auto it = table.find(number);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint32_t> disk_number_of_block(const std::string& block_name) {
    for (const auto& [n, path] : disk_table()) {
        if (block_name_of_path(path) == block_name) return n;
    }
    return std::nullopt;
}

std::optional<std::string> block_name_of_disk(std::uint32_t number) {
    auto target = physical_drive_target(number);
    if (!target) return std::nullopt;
    return block_name_of_path(*target);
}

PhysicalDisk disk_properties(int fd, std::uint32_t number) {
    PhysicalDisk d;
    d.number = number;
    auto target = physical_drive_target(number);
    std::optional<std::string> block = target ? block_name_of_path(*target) : std::nullopt;
    if (block) {
        std::string vendor = sysfs_text(*block, "device/vendor");
        std::string product = sysfs_text(*block, "device/model");
        d.model = model_text(vendor, product);
        d.serial = sysfs_text(*block, "device/serial");
        d.bus = bus_of_block(*block);
        d.removable = sysfs_text(*block, "removable") == "1";
        d.read_only = sysfs_text(*block, "ro") == "1";
    } else {
        d.bus = bus_type_name(15);  // an image file stands for a file-backed virtual disk
    }
    d.size = block_size_of_fd(fd);
    return d;
}

std::optional<PhysicalDisk> query_physical_disk(std::uint32_t number) {
    auto target = physical_drive_target(number);
    if (!target) return std::nullopt;
    Fd fd(::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    return disk_properties(fd.get(), number);
}

bool volume_is_wanted(std::string_view name) {
    std::string_view rest = name;
    if (rest.rfind("/dev/", 0) == 0) rest.remove_prefix(5);
    // Optical and floppy drives are neither listed nor locked.
    return !(rest.rfind("sr", 0) == 0 || rest.rfind("fd", 0) == 0);
}

std::vector<std::string> mounted_volumes_of_disk(std::uint32_t number) {
    std::vector<std::string> out;
    auto disk = block_name_of_disk(number);
    if (!disk) return out;
    for (const auto& m : current_mounts()) {
        auto name = block_name_of(m.device);
        if (!name) continue;
        std::string device = "/dev/" + *name;
        if (!volume_is_wanted(device)) continue;
        if (std::find(out.begin(), out.end(), device) != out.end()) continue;
        auto disks = disks_under(*name);
        if (std::find(disks.begin(), disks.end(), *disk) != disks.end()) out.push_back(device);
    }
    return out;
}

std::vector<PhysicalDisk> list_physical_disks() {
    std::vector<PhysicalDisk> disks;
    for (std::uint32_t n = 0; n <= kMaxDiskNumber; ++n) {
        if (auto d = query_physical_disk(n)) disks.push_back(std::move(*d));
    }
    auto mounts = current_mounts();
    std::vector<dev_t> seen;
    for (const auto& m : mounts) {
        if (std::find(seen.begin(), seen.end(), m.device) != seen.end()) continue;
        seen.push_back(m.device);
        auto name = block_name_of(m.device);
        if (!name) continue;
        std::string device = "/dev/" + *name;
        if (!volume_is_wanted(device)) continue;
        std::vector<std::uint32_t> numbers;
        for (const auto& disk : disks_under(*name)) {
            if (auto n = disk_number_of_block(disk)) numbers.push_back(*n);
        }
        if (numbers.empty()) continue;
        WindowsVolume v = describe_volume(device, mounts, m.device);
        for (auto& d : disks) {
            if (std::find(numbers.begin(), numbers.end(), d.number) != numbers.end())
                d.volumes.push_back(v);
        }
    }
    return disks;
}

std::vector<std::uint32_t> volume_disk_numbers(int volume_fd) {
    std::vector<std::uint32_t> out;
    struct stat st;
    if (::fstat(volume_fd, &st) != 0) return out;
    dev_t dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    auto name = block_name_of(dev);
    if (!name) return out;
    for (const auto& disk : disks_under(*name)) {
        if (out.size() == 32) break;
        if (auto n = disk_number_of_block(disk)) out.push_back(*n);
    }
    return out;
}

std::vector<std::uint32_t> volume_disks_of_path(std::string_view text) {
    fs::path p{std::string(text)};
    std::error_code ec;
    while (!fs::exists(fs::symlink_status(p, ec)) && p.has_parent_path() &&
           p.parent_path() != p)
        p = p.parent_path();
    fs::path real = fs::canonical(p, ec);
    if (ec) real = p;
    Fd fd(::open(real.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return {};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return {};
    // Network and memory file systems have no block device: no disks.
    auto name = block_name_of(st.st_dev);
    if (!name) return {};
    std::vector<std::uint32_t> out;
    for (const auto& disk : disks_under(*name)) {
        if (out.size() == 32) break;
        if (auto n = disk_number_of_block(disk)) out.push_back(*n);
    }
    return out;
}

}  // namespace qvwin
