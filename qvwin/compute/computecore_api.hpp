// The Host Compute Service client interface as this repository defines it: the entry points
// that `computecore.dll` exports, with wide texts as NUL-terminated UTF-16 (char16_t).
// Result documents are allocated with malloc; the caller releases them with LocalFree,
// whose stand-in here is free().
#pragma once

#include <cstdint>

extern "C" {

using HRESULT = std::int32_t;
using HCS_OPERATION = void*;
using HCS_SYSTEM = void*;
using HCS_OPERATION_COMPLETION = void (*)(HCS_OPERATION operation, void* context);

using HcsCreateOperationFn = HCS_OPERATION (*)(const void* context, HCS_OPERATION_COMPLETION callback);
using HcsCloseOperationFn = void (*)(HCS_OPERATION operation);
using HcsWaitForOperationResultFn = HRESULT (*)(HCS_OPERATION operation, std::uint32_t timeout_ms,
                                                char16_t** result_document);
using HcsCreateComputeSystemFn = HRESULT (*)(const char16_t* id, const char16_t* configuration,
                                             HCS_OPERATION operation, const void* security_descriptor,
                                             HCS_SYSTEM* compute_system);
using HcsStartComputeSystemFn = HRESULT (*)(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                            const char16_t* options);
using HcsTerminateComputeSystemFn = HRESULT (*)(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                                const char16_t* options);
using HcsGetComputeSystemPropertiesFn = HRESULT (*)(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                                    const char16_t* property_query);
using HcsCloseComputeSystemFn = void (*)(HCS_SYSTEM compute_system);
using HcsGrantVmAccessFn = HRESULT (*)(const char16_t* vm_id, const char16_t* file_path);
using HcsRevokeVmAccessFn = HRESULT (*)(const char16_t* vm_id, const char16_t* file_path);
using HcsModifyComputeSystemFn = HRESULT (*)(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                             const char16_t* configuration, void* identity);

}  // extern "C"
