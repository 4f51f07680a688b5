// The compute-system document of a utility VM and its creation, schema 2.1 first, then 2.0.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/vm/guest_images.hpp"
#include "qvwin/compute/hcs_api.hpp"

namespace engine {

inline constexpr std::string_view kVmOwner = "Kestrelvane Engine";
inline constexpr std::string_view kKernelCommandLine =
    "console=ttyS0,115200 rdinit=/init panic=-1 pci=off quiet loglevel=4";
inline constexpr std::string_view kHostShareName = "workspace";
inline constexpr std::uint32_t kHostSharePort = 564;
inline constexpr std::string_view kHvSocketSecurityDescriptor = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr std::uint32_t kGuestAgentVsockPort = 4040;
inline constexpr std::uint32_t kFirstBlockDevicePort = 10809;
inline constexpr std::uint32_t kBlockDevicePortCount = 16;

struct HostShare {
    std::filesystem::path folder;
    bool read_only = false;
    // Image sources inside the folder, relative to it: the guest may read them, never change them.
    std::vector<std::filesystem::path> read_only_files = {};
};

struct VmSpec {
    std::shared_ptr<const qvwin::HcsApi> api;
    std::string id;
    GuestImages images;
    std::string console_pipe;
    std::uint32_t memory_mb = 1536;
    std::uint32_t processors = 2;
    std::optional<HostShare> host_share;
};

struct VmDocumentFailure {
    bool hresult_known = false;
    qvwin::Hresult hresult = 0;  // of the last attempt
};

// The compact document text for one schema minor version (1 or 0).
std::string compute_system_document(const VmSpec& inputs, std::uint32_t minor);

// Creates the compute system. `errors` is emptied first and gets "schema 2.{}: {}" for every
// failed attempt, minor 1 before minor 0.
std::expected<HCS_SYSTEM, VmDocumentFailure> vm_document(const VmSpec& inputs,
                                                         std::vector<std::string>& errors);

}  // namespace engine
