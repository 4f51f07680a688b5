#include "qvwin/disks/disk_enum.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "qvwin/disks/block_devices.hpp"
#include "qvwin/base/fd.hpp"
#include "qvwin/disks/fs_signatures.hpp"
#include "qvwin/disks/volume_facts.hpp"
#include "qvwin/base/host_paths.hpp"

namespace qvwin {
namespace fs = std::filesystem;

namespace {

// One entry of the disk table: what `\\.\PhysicalDriveN` opens and which device that is.
struct DiskSlot {
    fs::path target;                   // the listed link, or the real disk's device node
    std::optional<std::string> block;  // its block device, when it is one
    std::string identity;              // the same device or image file gives the same text
    bool listed = false;
};

// A block device is the same while its device number and its sequence number stay.
std::string identity_of_block(const std::string& name) {
    std::string seq = sysfs_text(name, "diskseq");
    return "block:" + sysfs_text(name, "dev") + (seq.empty() ? "" : ":" + seq);
}

std::string identity_of_target(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "link:" + path.string();
    if (S_ISBLK(st.st_mode)) {
        if (auto name = block_name_of(st.st_rdev)) return identity_of_block(*name);
        return fmt::format("block:{}:{}", major(st.st_rdev), minor(st.st_rdev));
    }
    return fmt::format("file:{}:{}", st.st_dev, st.st_ino);
}

// Numbers given to the machine's real disks, kept while they are present.
struct RealDiskNumbers {
    std::mutex lock;
    std::uint64_t generation = 0;
    std::map<std::string, std::uint32_t> by_identity;
};

RealDiskNumbers& real_disk_numbers() {
    static RealDiskNumbers numbers;
    return numbers;
}

using DiskTable = std::map<std::uint32_t, DiskSlot>;

bool holds_identity(const DiskTable& table, const std::string& identity) {
    return std::any_of(table.begin(), table.end(), [&](const auto& e) { return e.second.identity == identity; });
}

// Listed links are named by their number; a real disk keeps the number it was first given
// (the lowest that neither a link nor another disk holds) for as long as it is present. A
// device reached twice is listed once, under the number it had first. Reading it takes a few
// hundred system calls, so a listing reads it once.
DiskTable disk_table() {
    DiskTable links;
    for (std::uint32_t n = 0; n <= kMaxDiskNumber; ++n) {
        fs::path p = listed_disks_dir() / ("disk" + std::to_string(n));
        std::error_code ec;
        if (!fs::is_symlink(p, ec) && !fs::exists(p, ec)) continue;
        links[n] = DiskSlot{p, block_name_of_path(p), identity_of_target(p), true};
    }
    std::vector<DiskSlot> real;
    if (!listed_disks_only()) {
        for (const auto& name : machine_whole_disks())
            real.push_back(DiskSlot{system_view().dev / name, name, identity_of_block(name), false});
    }

    auto& numbers = real_disk_numbers();
    std::lock_guard g(numbers.lock);
    if (numbers.generation != system_view_generation()) {
        numbers.by_identity.clear();
        numbers.generation = system_view_generation();
    }
    std::erase_if(numbers.by_identity, [&](const auto& entry) {
        return std::none_of(real.begin(), real.end(), [&](const DiskSlot& d) { return d.identity == entry.first; });
    });
    DiskTable table;
    for (const auto& d : real) {
        auto known = numbers.by_identity.find(d.identity);
        if (known != numbers.by_identity.end()) table[known->second] = d;
    }
    for (const auto& [n, slot] : links) {
        if (table.count(n) == 0 && !holds_identity(table, slot.identity)) table[n] = slot;
    }
    std::uint32_t next = 0;
    for (const auto& d : real) {
        if (holds_identity(table, d.identity)) continue;
        while (next <= kMaxDiskNumber && (table.count(next) != 0 || links.count(next) != 0)) ++next;
        if (next > kMaxDiskNumber) break;
        numbers.by_identity[d.identity] = next;
        table[next] = d;
    }
    return table;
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

// A swap area shows where Linux tools show it: no folder, but taken by the host all the same.
constexpr const char* kSwapMountPath = "[SWAP]";

// The volume as the mount table names it; the label and sizes come from reading it.
WindowsVolume describe_volume(const HostVolume& volume, const VolumeFacts& facts) {
    WindowsVolume v;
    v.volume_name = volume.device;
    if (volume.swap) {
        v.mount_path = kSwapMountPath;
        v.file_system = "swap";
    } else if (!volume.mounts.empty()) {
        v.mount_path = volume.mounts.front().mount_point;
        v.file_system = volume.mounts.front().fs_type;
    }
    v.label = facts.label;
    v.size = facts.size;
    v.free = facts.free;
    return v;
}

std::optional<std::uint32_t> number_of_block_in(const DiskTable& table, const std::string& block_name) {
    for (const auto& [n, slot] : table) {
        if (slot.block == block_name) return n;
    }
    return std::nullopt;
}

// The disk numbers under the given block devices, each once, at most 32.
std::vector<std::uint32_t> disk_numbers_under(const std::vector<std::string>& members, const DiskTable& table) {
    std::vector<std::uint32_t> out;
    for (const auto& member : members) {
        for (const auto& disk : disks_under(member)) {
            auto n = number_of_block_in(table, disk);
            if (n && out.size() < 32 && std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(*n);
        }
    }
    return out;
}

std::vector<std::uint32_t> disk_numbers_under(const std::vector<std::string>& members) {
    return members.empty() ? std::vector<std::uint32_t>{} : disk_numbers_under(members, disk_table());
}

PhysicalDisk properties_of(int fd, std::uint32_t number, const std::optional<std::string>& block) {
    PhysicalDisk d;
    d.number = number;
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

std::optional<PhysicalDisk> query_slot(std::uint32_t number, const DiskSlot& slot) {
    // An image file is sized without opening it: an open waits for the reads the file has not
    // answered yet (its cached pages are dropped), so a disk that stalls would hold the listing.
    struct stat st;
    if (!slot.block && ::stat(slot.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (::access(slot.target.c_str(), R_OK) != 0) return std::nullopt;
        PhysicalDisk d;
        d.number = number;
        d.bus = bus_type_name(15);  // an image file stands for a file-backed virtual disk
        d.size = static_cast<std::uint64_t>(st.st_size);
        return d;
    }
    Fd fd(::open(slot.target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    return properties_of(fd.get(), number, slot.block);
}

// The mount a path lies on, found by the mount id the kernel gives for it.
std::optional<MountEntry> mount_of_path(const fs::path& path) {
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0)
        return std::nullopt;
    for (auto& m : current_mounts())
        if (m.mount_id == sx.stx_mnt_id) return m;
    return std::nullopt;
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
    return it->second.target;
}

std::optional<std::uint32_t> disk_number_of_block(const std::string& block_name) {
    return number_of_block_in(disk_table(), block_name);
}

std::optional<std::string> block_name_of_disk(std::uint32_t number) {
    auto table = disk_table();
    auto it = table.find(number);
    if (it == table.end()) return std::nullopt;
    return it->second.block;
}

bool is_listed_disk(std::uint32_t number) {
    auto table = disk_table();
    auto it = table.find(number);
    return it != table.end() && it->second.listed;
}

PhysicalDisk disk_properties(int fd, std::uint32_t number) {
    return properties_of(fd, number, block_name_of_disk(number));
}

std::optional<PhysicalDisk> query_physical_disk(std::uint32_t number) {
    const auto table = disk_table();
    auto it = table.find(number);
    if (it == table.end()) return std::nullopt;
    return query_slot(number, it->second);
}

bool volume_is_wanted(std::string_view name) {
    std::string_view rest = name;
    if (rest.rfind("/dev/", 0) == 0) rest.remove_prefix(5);
    // Optical and floppy drives are neither listed nor locked.
    return !(rest.rfind("sr", 0) == 0 || rest.rfind("fd", 0) == 0);
}

std::vector<HostVolume> volumes_on_disk(std::uint32_t number) {
    std::vector<HostVolume> out;
    auto disk = block_name_of_disk(number);
    if (!disk) return out;
    for (auto& v : host_volumes()) {
        if (!volume_is_wanted(v.device)) continue;
        bool on_disk = std::any_of(v.members.begin(), v.members.end(), [&](const std::string& member) {
            auto disks = disks_under(member);
            return std::find(disks.begin(), disks.end(), *disk) != disks.end();
        });
        if (on_disk) out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::string> mounted_volumes_of_disk(std::uint32_t number) {
    std::vector<std::string> out;
    for (const auto& v : volumes_on_disk(number)) out.push_back(v.device);
    return out;
}

std::vector<PhysicalDisk> list_physical_disks() {
    const auto table = disk_table();
    std::vector<PhysicalDisk> disks;
    for (const auto& [n, slot] : table) {
        if (auto d = query_slot(n, slot)) disks.push_back(std::move(*d));
    }
    std::vector<HostVolume> volumes;
    std::vector<std::vector<std::uint32_t>> numbers_of;
    for (auto& volume : host_volumes()) {
        if (!volume_is_wanted(volume.device)) continue;
        auto numbers = disk_numbers_under(volume.members, table);
        if (numbers.empty()) continue;
        volumes.push_back(std::move(volume));
        numbers_of.push_back(std::move(numbers));
    }
    // Read off the listing: a volume on a disk that stops answering holds only its own read.
    const auto facts = volume_facts(volumes);
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        WindowsVolume v = describe_volume(volumes[i], facts[i]);
        for (auto& d : disks) {
            if (std::find(numbers_of[i].begin(), numbers_of[i].end(), d.number) != numbers_of[i].end())
                d.volumes.push_back(v);
        }
    }
    return disks;
}

std::vector<std::uint32_t> volume_disk_numbers(int volume_fd) {
    struct stat st;
    if (::fstat(volume_fd, &st) != 0) return {};
    if (S_ISBLK(st.st_mode)) {
        auto name = block_name_of(st.st_rdev);
        return name ? disk_numbers_under({*name}) : std::vector<std::uint32_t>{};
    }
    auto mount = mount_of_path(fmt::format("/proc/self/fd/{}", volume_fd));
    return mount ? disk_numbers_under(mount_block_devices(*mount)) : std::vector<std::uint32_t>{};
}

std::vector<std::uint32_t> volume_disks_of_path(std::string_view text) {
    fs::path p{std::string(text)};
    std::error_code ec;
    while (!fs::exists(fs::symlink_status(p, ec)) && p.has_parent_path() &&
           p.parent_path() != p)
        p = p.parent_path();
    fs::path real = fs::canonical(p, ec);
    if (ec) real = p;
    // Network and memory file systems lie on no block device: no disks.
    auto mount = mount_of_path(real);
    if (!mount) return {};
    return disk_numbers_under(mount_block_devices(*mount));
}

}  // namespace qvwin
