// Serving a disk into a utility VM as a network block device: the export (listener, the
// accepted connection, the serving thread), the guest's attach, stopping it, and the
// engine-wide list of disks whose serving thread did not stop in time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "engine/core/command_failure.hpp"
#include "engine/vm/utility_vm.hpp"
#include "qvwin/blockserver/block_server.hpp"
#include "qvwin/disks/raw_disk.hpp"
#include "qvwin/service/engine_log.hpp"

namespace engine {

// One running export; its serving thread shares the listener, the slot and the disk.
// Dropped without `stop_export`, it still ends its serving but does not wait for it.
struct NbdExport {
    NbdExport() = default;
    NbdExport(NbdExport&&) = default;
    NbdExport& operator=(NbdExport&& other) noexcept;
    ~NbdExport();

    std::shared_ptr<qvwin::HvSocket> listener;
    std::shared_ptr<qvwin::NbdConnectionSlot> slot;
    std::shared_ptr<qvwin::RawDisk> disk;
    std::uint32_t index = 0;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> thread_ended;
};

struct AttachedDisk {
    NbdExport exported;
    std::string device;  // the guest's block device, empty when the reply named none
};

std::uint32_t nbd_port(std::uint32_t index);

// Listens on the export's port, starts serving and has the guest attach the device.
// On failure nothing stays running.
std::expected<AttachedDisk, CommandFailure> attach_drive(const std::shared_ptr<qvwin::EngineLog>& log, UtilityVm& vm,
                                                         std::uint32_t index, std::shared_ptr<qvwin::RawDisk> disk,
                                                         const std::string& id, bool writable);
// Closes the listener and shuts the accepted connection: what makes the serving thread end.
// The VM's side of the connection, which may wait on a disk that does not answer, ends with it.
void end_serving(NbdExport& exported);
// Waits up to 10 s for the serving thread; one that does not end keeps its disk on the
// list of disks still being released.
void stop_export(NbdExport& exported, const std::string& name, qvwin::EngineLog& log);
// Whether a disk (any letter case) is still held by a serving thread that did not stop.
bool still_releasing(const std::string& disk_path, qvwin::EngineLog& log);

}  // namespace engine
