// Binding of the Host Compute Service (`computecore.dll`, loaded at run time by name) and
// blocking wrappers around its asynchronous calls.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "qvwin/compute/computecore_api.hpp"

namespace qvwin {

using Hresult = std::int32_t;

inline constexpr std::uint32_t hcs_create_timeout_ms = 60'000;
inline constexpr std::uint32_t hcs_start_timeout_ms = 60'000;
inline constexpr std::uint32_t hcs_properties_timeout_ms = 15'000;
inline constexpr std::uint32_t hcs_terminate_timeout_ms = 15'000;

// The HCS entry points, all required, in the order they are resolved.
struct HcsApi {
    HcsCreateOperationFn HcsCreateOperation = nullptr;
    HcsCloseOperationFn HcsCloseOperation = nullptr;
    HcsWaitForOperationResultFn HcsWaitForOperationResult = nullptr;
    HcsCreateComputeSystemFn HcsCreateComputeSystem = nullptr;
    HcsStartComputeSystemFn HcsStartComputeSystem = nullptr;
    HcsTerminateComputeSystemFn HcsTerminateComputeSystem = nullptr;
    HcsGetComputeSystemPropertiesFn HcsGetComputeSystemProperties = nullptr;
    HcsCloseComputeSystemFn HcsCloseComputeSystem = nullptr;
    HcsGrantVmAccessFn HcsGrantVmAccess = nullptr;
    HcsRevokeVmAccessFn HcsRevokeVmAccess = nullptr;
    HcsModifyComputeSystemFn HcsModifyComputeSystem = nullptr;
};

struct HcsError {
    std::string text;  // empty, the failed operation's result document, or a fixed text
    Hresult hresult = 0;

    // "HRESULT 0x{:08X} {}", or "HRESULT 0x{:08X}" when the text is empty.
    std::string display() const;
};

// Loads the library once; it stays loaded for the life of the process.
std::expected<std::shared_ptr<const HcsApi>, std::string> load_hcs();

std::expected<HCS_SYSTEM, HcsError> hcs_create_system(const HcsApi& api, std::string_view id,
                                                      std::string_view document);
std::expected<void, HcsError> hcs_start_system(const HcsApi& api, HCS_SYSTEM system);
std::expected<std::string, HcsError> hcs_system_properties(const HcsApi& api, HCS_SYSTEM system,
                                                           std::string_view query);
// Every failure is ignored; closing the handle stays the caller's job.
void hcs_terminate_system(const HcsApi& api, HCS_SYSTEM system);
std::expected<void, HcsError> hcs_grant_vm_access(const HcsApi& api, std::string_view vm_id, std::string_view path);
void hcs_revoke_vm_access(const HcsApi& api, std::string_view vm_id, std::string_view path);

}  // namespace qvwin
