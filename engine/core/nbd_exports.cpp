/*
 * Serves a disk to a utility VM over a Hyper-V socket and ends that serving again. Attaching
 * listens first, starts the serving thread next and asks the guest last, so the port is already
 * open when the guest is told about it. Stopping shuts the sockets and then polls a flag that the
 * thread sets as it ends. A thread that stays stuck on its disk is moved to a process-wide list
 * with its own lock, where a later query joins it once it has ended and until then reports the
 * path as held.
 */
#include "engine/core/nbd_exports.hpp"

#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "engine/core/ascii_text.hpp"
#include "qvproto/guest_replies.hpp"

namespace engine {
namespace {

constexpr std::chrono::seconds kExportStopWait{10};
constexpr std::chrono::milliseconds kExportStopPoll{20};
// A serving thread whose disk has left a request unanswered this long ends only when the disk
// answers: once the connection had its chance to end, the stop does not wait on the disk.
constexpr std::chrono::seconds kSilentDiskAtStop{2};
// Time the thread gets after its sockets were shut before a silent disk may cut the stop short; a
// thread that can still end is then joined in the normal way.
constexpr std::chrono::milliseconds kSilentDiskStopWait{500};

// Keeps a serving thread together with the flag it sets at its end. The thread has to be joined
// before the entry is erased, because destroying a joinable std::thread terminates the process.
struct ReleasingDisk {
    std::string path;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};

struct ReleasingDisks {
    std::mutex lock;
    std::vector<ReleasingDisk> disks;
};

ReleasingDisks& releasing_disks() {
    static ReleasingDisks list;
    return list;
}

}  // namespace

void end_serving(NbdExport& exported) {
    // Taking the pointer out first means a second call does not close the listener again. The
    // serving thread has its own reference, so the socket object outlives this one.
    if (auto listener = std::exchange(exported.listener, nullptr)) listener->close();
    if (exported.slot) {
        std::lock_guard g(exported.slot->lock);
        if (exported.slot->connection) exported.slot->connection->shutdown();
    }
}

NbdExport& NbdExport::operator=(NbdExport&& other) noexcept {
    if (this == &other) return *this;
    end_serving(*this);
    // Moving into a joinable std::thread would terminate the process, so the old thread is let go
    // first. It owns shared references to its listener, slot and disk and can finish alone.
    if (thread.joinable()) thread.detach();
    listener = std::move(other.listener);
    slot = std::move(other.slot);
    disk = std::move(other.disk);
    index = other.index;
    thread = std::move(other.thread);
    thread_ended = std::move(other.thread_ended);
    return *this;
}

NbdExport::~NbdExport() {
    end_serving(*this);
    if (thread.joinable()) thread.detach();
}

std::uint32_t nbd_port(std::uint32_t index) { return kFirstBlockDevicePort + index; }

std::expected<AttachedDisk, CommandFailure> attach_drive(const std::shared_ptr<qvwin::EngineLog>& log, UtilityVm& vm,
                                                         std::uint32_t index, std::shared_ptr<qvwin::RawDisk> disk,
                                                         const std::string& id, bool writable) {
    const std::uint32_t port = nbd_port(index);
    auto listening = qvwin::hvsock_listen(vm.runtime_id, qvwin::vsock_service_id(port));
    if (!listening)
        return std::unexpected(command_failure(
            qvproto::StatusCode::Unavailable,
            fmt::format("cannot listen on hvsock port {}: {}", port, listening.error().to_string())));

    AttachedDisk attached;
    NbdExport& exported = attached.exported;
    exported.listener = std::make_shared<qvwin::HvSocket>(std::move(*listening));
    exported.slot = std::make_shared<qvwin::NbdConnectionSlot>();
    exported.disk = disk;
    exported.index = index;
    // Shared, since the thread may set it after the export was moved or destroyed.
    exported.thread_ended = std::make_shared<std::atomic<bool>>(false);
    exported.thread = std::thread([label = id, listener = exported.listener, slot = exported.slot, disk,
                                   log, ended = exported.thread_ended] {
        qvwin::nbd_connection_thread(label, listener, slot, disk, log);
        // Stored as the last step, so a reader that sees true can join without waiting on the
        // disk.
        ended->store(true);
    });

    const qvproto::TextMap form{{"action", "attach"},
                                {"block_size", std::to_string(disk->sector_size)},
                                {"index", std::to_string(index)},
                                {"port", std::to_string(port)},
                                {"read_only", writable ? "0" : "1"},
                                {"size", std::to_string(disk->size)}};
    auto reply = vm_guest_request(
        vm, qvproto::new_guest_request(static_cast<std::uint16_t>(qvproto::GuestOp::attachNBD), form));
    if (!reply) {
        // The thread is already serving when the guest's attach fails, so a full stop is needed
        // here, which may also put the disk on the releasing list.
        stop_export(exported, id, *log);
        return std::unexpected(guest_failure(reply.error()));
    }
    attached.device = qvproto::text_map_get(qvproto::parse_form_body(*reply), qvproto::reply_head::path).value_or("");
    if (log)
        qvwin::log_line(*log, fmt::format("{}: attached as {} (nbd port {}, {} bytes, {}-byte sectors{})", id,
                                          attached.device, port, disk->size, disk->sector_size,
                                          writable ? "" : ", read-only"));
    return attached;
}

void stop_export(NbdExport& exported, const std::string& name, qvwin::EngineLog& log) {
    end_serving(exported);
    if (!exported.thread.joinable()) return;
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + kExportStopWait;
    // True once 500 ms have passed since the stop began and the oldest unanswered request is at
    // least 2 s old. With a request already pending for 30 s, the stop gives up after about half a
    // second instead of 10 s.
    const auto waits_on_silent_disk = [&] {
        if (!exported.disk || std::chrono::steady_clock::now() - began < kSilentDiskStopWait) return false;
        const auto waited = exported.disk->pending.oldest_wait();
        return waited && *waited >= kSilentDiskAtStop;
    };
    while (!exported.thread_ended->load() && std::chrono::steady_clock::now() < until && !waits_on_silent_disk())
        std::this_thread::sleep_for(kExportStopPoll);
    if (exported.thread_ended->load()) {
        exported.thread.join();
        return;
    }
    const std::string path = exported.disk ? exported.disk->path : std::string();
    qvwin::log_line(log, fmt::format("{}: the NBD thread did not stop; {} stays open until it does", name, path));
    auto& list = releasing_disks();
    std::lock_guard g(list.lock);
    // Moving the thread out leaves the export with nothing joinable, so its destructor will not
    // detach the thread that the list must join later.
    list.disks.push_back({path, std::move(exported.thread), exported.thread_ended});
}

bool still_releasing(const std::string& disk_path, qvwin::EngineLog& log) {
    auto& list = releasing_disks();
    std::lock_guard g(list.lock);
    // Ended threads are swept for all listed disks, whichever path was asked about, and before the
    // search, so a disk freed just now is not reported as held.
    std::erase_if(list.disks, [&](ReleasingDisk& entry) {
        if (!entry.ended->load()) return false;
        entry.thread.join();
        qvwin::log_line(log, fmt::format("{}: the NBD thread that did not stop has ended; the disk is free", entry.path));
        return true;
    });
    for (const auto& entry : list.disks)
        if (same_ignoring_ascii_case(entry.path, disk_path)) return true;
    return false;
}

}  // namespace engine
