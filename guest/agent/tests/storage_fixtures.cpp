#include "storage_fixtures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace vellumd::testing {

std::vector<std::pair<std::string, std::string>> storage_fakes() {
    // The fake dmsetup splits its fourth argument, the table, into words: in "0 2048 snapshot
    // /dev/a /dev/b P 8" the fourth word is the origin copied from and the fifth the device copied
    // to and linked. Tests steer answers through files beside the scripts: dm-status, vgs-answer,
    // and mdadm-answer, which is sourced and so can exit with its own status. The fake cryptsetup
    // takes the device and name from its last two arguments on open, and saves its standard input
    // on every call, so it waits until that input ends.
    return {
        {"dmsetup",
         "case \"$1\" in\n"
         "create)\n"
         "  map=$2; set -- $4\n"
         "  dd if=$4 of=$5 bs=1M conv=notrunc status=none 2>/dev/null\n"
         "  mkdir -p /dev/mapper && ln -sf $5 /dev/mapper/$map\n"
         "  ;;\n"
         "status) [ -f \"$(dirname $0)/dm-status\" ] && cat \"$(dirname $0)/dm-status\" ;;\n"
         "remove) for name; do :; done; rm -f /dev/mapper/$name ;;\n"
         "esac\n"
         "exit 0"},
        {"mdadm",
         "for a in \"$@\"; do case $a in --config=*) cp ${a#--config=} \"$(dirname $0)/mdadm.conf\" ;; esac; done\n"
         "[ -f \"$(dirname $0)/mdadm-answer\" ] && . \"$(dirname $0)/mdadm-answer\"\n"
         "echo 'mdadm: No arrays found in config file or automatically'; exit 1"},
        {"pvs", "exit 5"},
        {"lvs", "exit 5"},
        {"vgs", "[ -f \"$(dirname $0)/vgs-answer\" ] && { cat \"$(dirname $0)/vgs-answer\"; exit 0; }; exit 5"},
        {"vgchange", "exit 0"},
        {"zpool", "exit 1"},
        {"zfs", "exit 1"},
        {"modprobe", "exit 1"},
        {"cryptsetup",
         "case \"$1\" in\n"
         "open) eval dev=\\${$(($# - 1))}; eval name=\\${$#}; mkdir -p /dev/mapper && ln -sf $dev /dev/mapper/$name ;;\n"
         "close) eval name=\\${$#}; rm -f /dev/mapper/$name ;;\n"
         "esac\n"
         "cat > \"$(dirname $0)/cryptsetup-stdin\"; exit 0"},
    };
}

std::map<std::string, Record> block_records(const std::vector<Record>& records) {
    std::map<std::string, Record> out;
    for (const auto& r : records) {
        auto kind = r.find("kind");
        auto name = r.find("name");
        // A later record with the same name replaces the earlier one.
        if (kind != r.end() && kind->second == "block" && name != r.end()) out[name->second] = r;
    }
    return out;
}

std::vector<Record> records_of_kind(const std::vector<Record>& records, const std::string& kind) {
    std::vector<Record> out;
    for (const auto& r : records) {
        auto k = r.find("kind");
        if (k != r.end() && k->second == kind) out.push_back(r);
    }
    return out;
}

bool build_disk(const std::string& path, int size_mib, const std::string& sfdisk_script,
                const std::vector<std::pair<int, std::string>>& partitions) {
    if (run_shell("truncate -s " + std::to_string(size_mib) + "M '" + path + "'") != 0) return false;
    write_file(path + ".sfdisk", sfdisk_script);
    if (run_shell("sfdisk -q '" + path + "' < '" + path + ".sfdisk' >/dev/null 2>&1") != 0) return false;
    for (const auto& [start, image] : partitions) {
        // The start is in MiB because bs is 1M: 1 lands at byte 1048576. It must agree with the
        // start in the sfdisk script. Without conv=notrunc, dd would cut the image off after the
        // partition just written.
        if (run_shell("dd if='" + image + "' of='" + path + "' bs=1M seek=" + std::to_string(start) +
                      " conv=notrunc status=none") != 0) {
            return false;
        }
    }
    return true;
}

std::string calls_of(const std::string& fake_dir) { return read_file(fake_dir + "/calls.log"); }

LoopDevice::LoopDevice(long long bytes) {
    dir = make_temp_dir("loop");
    image = dir + "/disk.img";
    run_shell("truncate -s " + std::to_string(bytes) + " '" + image + "'");
    device = attach_test_loop(image);
}

LoopDevice::LoopDevice(const std::string& file, bool read_only) : image(file) {
    device = attach_test_loop(image, read_only);
}

std::string LoopDevice::image_bytes() const {
    // Writes through the device wait in its own cache until flushed; the loop driver then writes them to the file.
    if (!device.empty()) {
        int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    return read_file(image);
}

LoopDevice::~LoopDevice() {
    if (!device.empty()) {
        // A read-only mark the agent set outlives the detach, and the next test to take the
        // device number would find its disk read-only.
        clear_read_only_mark(device);
        run_shell("losetup -d '" + device + "'");
    }
    // Only the constructor that makes a new file sets dir, so an image handed in by the caller
    // stays.
    if (!dir.empty()) run_shell("rm -rf '" + dir + "'");
}


bool pass_through(const AgentProcess& agent, const LoopDevice& disk, const std::string& name) {
    struct stat st {};
    // The new node carries the loop device's own number, so both names reach the same disk. With
    // no loop device the path is empty, stat fails and the result is false.
    return ::stat(disk.device.c_str(), &st) == 0 &&
           ::mknod((agent.dev_dir() + "/" + name).c_str(), S_IFBLK | 0600, st.st_rdev) == 0;
}

}  // namespace vellumd::testing
