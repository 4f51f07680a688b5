// The life of a utility VM: start (document, access grants, console, guest agent handshake),
// the running check, guest requests on its own connection, further connections, and stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vm/compute_system.hpp"
#include "engine/vm/guest_connection.hpp"
#include "engine/vm/guest_images.hpp"
#include "engine/vm/vm_document.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/text_map.hpp"
#include "qvwin/service/engine_log.hpp"
#include "qvwin/base/guid.hpp"
#include "qvwin/compute/hcs_api.hpp"
#include "qvwin/compute/virtualization_problem.hpp"

namespace engine {

inline constexpr std::uint32_t kVmMemoryMb = 1536;
inline constexpr std::string_view kPropertiesQuery = "{\"PropertyTypes\":[]}";

struct VmStartOptions {
    std::filesystem::path console_log;
    std::optional<HostShare> host_share;
    std::string policy;  // "readwrite" (disk engine) or "readonly" (rescue VMs)
    std::uint32_t memory_mb = kVmMemoryMb;
    // How long the guest agent may take to answer after the start; tests shorten it.
    std::chrono::seconds guest_deadline{60};
};

struct VmStartError {
    std::string message;
    std::optional<qvwin::VirtualizationProblemCode>
        problem;  // message is then the problem's user text
};

// One running VM, shared by the engine state and the drives and rescues that use it.
struct UtilityVm {
    UtilityVm(std::string vm_id, std::shared_ptr<const qvwin::HcsApi> hcs, HCS_SYSTEM handle)
        : id(std::move(vm_id)), api(hcs), system(std::move(hcs), handle) {}

    std::string id;
    std::vector<std::string> granted;  // kernel, initrd, then the share folder
    std::shared_ptr<const qvwin::HcsApi> api;
    ComputeSystem system;
    qvwin::GUID runtime_id;
    std::mutex guest_lock;
    GuestConnection guest;           // under guest_lock
    qvproto::TextMap status_fields;  // the agent's status reply at start (api_version, max_body)
    std::atomic<std::uint32_t> failed_queries{0};
};

std::expected<std::shared_ptr<UtilityVm>, VmStartError> start_utility_vm(
    const std::shared_ptr<const qvwin::HcsApi>& api, const GuestImages& images,
    const VmStartOptions& options, const std::shared_ptr<qvwin::EngineLog>& log);

// False once the VM was stopped, or after three failed state queries in a row.
bool vm_is_running(UtilityVm& vm);
void stop_utility_vm(UtilityVm& vm);

// One exchange on the VM's own connection, under its lock; a connection that an earlier
// failure closed is opened again first.
std::expected<qvproto::GuestMessage, qvproto::GuestError> vm_guest_request(
    UtilityVm& vm, const qvproto::GuestMessage& request);
// A connection of the caller's own (5 s to connect), or the socket error's text.
std::expected<GuestConnection, std::string> open_guest_connection(const UtilityVm& vm);

// The host's logical processor count for a VM: 0 becomes 2, above 4 becomes 4.
std::uint32_t vm_processor_count(std::uint32_t host_count);
// The agent's api_version: an unsigned decimal with one optional "+"; anything else is 1.
std::uint32_t guest_api_version(const qvproto::TextMap& status_fields);

}  // namespace engine
