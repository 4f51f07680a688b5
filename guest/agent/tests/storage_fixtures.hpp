// Shared pieces of the storage tests: fake tools, disk images, record lookup.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent_harness.hpp"

namespace vellumd::testing {

using Record = std::map<std::string, std::string>;

// Fakes for the tools this kernel or this machine must not run for real: device-mapper, md,
// LVM, ZFS, module loading and dm-crypt. Each records its argv in <dir>/calls.log.
// dmsetup create of a snapshot copies the origin into the copy-on-write device and names that
// device /dev/mapper/<map>, so writes land on the overlay and never on the origin; cryptsetup
// open names its device /dev/mapper/<name> the same way.
std::vector<std::pair<std::string, std::string>> storage_fakes();

// Records of a probe reply by device name, and the list of records of one kind.
std::map<std::string, Record> block_records(const std::vector<Record>& records);
std::vector<Record> records_of_kind(const std::vector<Record>& records, const std::string& kind);

// A disk image built from partition images: sfdisk script and (start MiB, image) pairs.
bool build_disk(const std::string& path, int size_mib, const std::string& sfdisk_script,
                const std::vector<std::pair<int, std::string>>& partitions);

std::string calls_of(const std::string& fake_dir);

// A loop device over a new sparse file of the given size, or over an existing file; detached and
// the new file removed at the end.
struct LoopDevice {
    std::string dir, image, device;
    explicit LoopDevice(long long bytes);
    explicit LoopDevice(const std::string& file, bool read_only = false);
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice();
    // The image's bytes once every write made through the device has reached the file.
    std::string image_bytes() const;
};

// Shows the loop device to the agent as /dev/<name> too (sdy, say), a disk the engine passed through.
// The agent must also be given the loop device itself, so it leaves it attached when it stops.
bool pass_through(const AgentProcess& agent, const LoopDevice& disk, const std::string& name);

}  // namespace vellumd::testing
