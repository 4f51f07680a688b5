// The exported entry points. A create registers the system during the call (its handle is the
// call's result); starting, terminating and querying run on a thread of their own, so a VM that
// is slow to start or to clear up holds no caller beyond the time-out of its wait. The operation
// then holds the HRESULT and result document that HcsWaitForOperationResult hands out.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "winhost/computecore/compute_system.hpp"
#include "qvproto/try.hpp"
#include "qvwin/compute/computecore_api.hpp"
#include "winhost/computecore/host_paths.hpp"
#include "winhost/computecore/hresults.hpp"
#include "winhost/computecore/operation.hpp"
#include "winhost/computecore/test_settings.hpp"
#include "winhost/computecore/utf16.hpp"
#include "winhost/computecore/vm_access_grants.hpp"
#include "winhost/computecore/vm_document.hpp"

// Operations and systems cross the C boundary as raw pointers: an operation is an Operation
// deleted by its close, a system is a heap SystemHandle that shares ownership of its ComputeSystem
// with the table of ids. Create, start, terminate and query claim the operation first, then run
// their work through outcome, which turns a failure into an HRESULT and an error document. Their
// return value tells only whether the work was accepted; the caller learns how it went by waiting
// on the operation.
#define KV_EXPORT extern "C" __attribute__((visibility("default")))

namespace computecore {
namespace {

// What an HCS_SYSTEM points at. Workers copy the shared_ptr and not the handle, so closing the
// handle while a start still runs does not take the system away from it.
struct SystemHandle {
    std::shared_ptr<ComputeSystem> system;
};

// Systems by id while they have a handle (or, without ShouldTerminateOnLastHandleClosed, for good).
std::mutex systems_lock;
// Built on first use. The map has no locking of its own: hold systems_lock for as long as the
// reference is used.
std::map<std::string, std::shared_ptr<ComputeSystem>>& systems() {
    static std::map<std::string, std::shared_ptr<ComputeSystem>> table;
    return table;
}

std::string error_document(const Failure& failure) {
    nlohmann::json document = {{"Error", failure.hresult}, {"ErrorMessage", failure.message}};
    // Messages can carry ids and paths from the caller; with the default handler a byte that is
    // not valid UTF-8 would make dump throw, here it is replaced.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using Work = std::function<std::expected<std::string, Failure>()>;

// An exception never crosses the library boundary nor ends a worker thread.
Operation::Result outcome(const Work& work) {
    try {
        auto result = work();
        if (result) return {s_ok, std::move(*result)};
        return {result.error().hresult, error_document(result.error())};
    } catch (...) {
        return {e_unexpected, error_document(Failure{e_unexpected, "internal failure"})};
    }
}

std::expected<std::shared_ptr<ComputeSystem>, Failure> create_system(const std::string& id,
                                                                      const std::string& document) {
    // Comes before the checks of id and document, so a forced failure is reported for bad input
    // too.
    if (auto forced = forced_create_failure())
        return std::unexpected(Failure{*forced, "the virtual machine platform is not available"});
    // The id becomes a folder name under the host root, so one with a slash or a leading dot must
    // stop here.
    if (!is_plain_name(id)) return std::unexpected(Failure{e_invalidarg, "bad compute system id " + id});
    auto config = parse_vm_document(document, highest_schema_minor());
    KV_TRY(config);

    // The look-up and the insert share one lock, otherwise two creates with the same id could both
    // pass. Parsing is done before it, to keep the lock short.
    std::lock_guard lock(systems_lock);
    if (systems().contains(id))
        return std::unexpected(Failure{hcs_e_system_already_exists, "a compute system " + id + " exists"});
    auto system = std::make_shared<ComputeSystem>(id, std::move(*config));
    systems()[id] = system;
    return system;
}

// Returns null when the operation cannot be used, with the reason in hr; otherwise the caller must
// complete the operation it gets.
Operation* claim(HCS_OPERATION operation, std::int32_t& hr) {
    hr = operation == nullptr ? e_pointer : s_ok;
    if (operation == nullptr) return nullptr;
    auto* op = static_cast<Operation*>(operation);
    if (!op->begin()) {
        hr = hcs_e_operation_already_started;
        return nullptr;
    }
    return op;
}

// Completes the operation with work done during the call.
std::int32_t run_now(HCS_OPERATION operation, const Work& work) {
    std::int32_t hr = s_ok;
    Operation* op = claim(operation, hr);
    // A failure of the work does not reach hr: creating an id that exists returns s_ok here, and
    // the operation holds hcs_e_system_already_exists.
    if (op != nullptr) op->complete(outcome(work));
    return hr;
}

// Starts the operation's work on a thread of its own; the call returns at once.
std::int32_t run_operation(HCS_OPERATION operation, Work work) {
    std::int32_t hr = s_ok;
    Operation* op = claim(operation, hr);
    if (op == nullptr) return hr;
    try {
        op->complete_later([work = std::move(work)] { return outcome(work); });
    } catch (...) {
        // The operation is already claimed, so it is completed with the failure; a waiter would
        // otherwise have nothing to wait for.
        op->complete({e_unexpected, error_document(Failure{e_unexpected, "cannot start the operation"})});
    }
    return s_ok;
}

std::shared_ptr<ComputeSystem> system_of(HCS_SYSTEM handle) {
    return handle != nullptr ? static_cast<SystemHandle*>(handle)->system : nullptr;
}

std::int32_t access_check(const char16_t* vm_id, const char16_t* file_path) {
    if (vm_id == nullptr || file_path == nullptr) return e_pointer;
    if (utf8_from_wide(vm_id).empty()) return e_invalidarg;
    struct stat info {};
    // ENOTDIR means that a parent in the path is a plain file, so the file cannot exist either;
    // other errors, such as EACCES, count as denied access.
    if (stat(utf8_from_wide(file_path).c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? e_file_not_found : e_accessdenied;
    return s_ok;
}

}  // namespace
}  // namespace computecore

using namespace computecore;

KV_EXPORT HCS_OPERATION HcsCreateOperation(const void* context, HCS_OPERATION_COMPLETION callback) {
    try {
        return new Operation(context, callback);
    } catch (...) {
        return nullptr;
    }
}

KV_EXPORT void HcsCloseOperation(HCS_OPERATION operation) { delete static_cast<Operation*>(operation); }

KV_EXPORT HRESULT HcsWaitForOperationResult(HCS_OPERATION operation, std::uint32_t timeout_ms,
                                            char16_t** result_document) {
    if (operation == nullptr) return e_pointer;
    try {
        std::string document;
        std::int32_t hr = static_cast<Operation*>(operation)->wait(timeout_ms, document);
        // Work without a document, such as a successful start, yields a null pointer and not an
        // empty string.
        if (result_document != nullptr) *result_document = document.empty() ? nullptr : allocate_wide(wide_from_utf8(document));
        return hr;
    } catch (...) {
        return e_unexpected;
    }
}

KV_EXPORT HRESULT HcsCreateComputeSystem(const char16_t* id, const char16_t* configuration, HCS_OPERATION operation,
                                         const void* /*security_descriptor*/, HCS_SYSTEM* compute_system) {
    // Checked before the operation is claimed, so a null argument does not use it up.
    if (id == nullptr || configuration == nullptr || compute_system == nullptr) return e_pointer;
    *compute_system = nullptr;
    // Capturing by reference works only because run_now finishes the work before it returns.
    return run_now(operation, [&]() -> std::expected<std::string, Failure> {
        auto system = create_system(utf8_from_wide(id), utf8_from_wide(configuration));
        KV_TRY(system);
        *compute_system = new SystemHandle{std::move(*system)};
        return std::string();
    });
}

KV_EXPORT HRESULT HcsStartComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation, const char16_t*) {
    auto system = system_of(compute_system);
    if (system == nullptr) return e_pointer;
    return run_operation(operation, [system]() -> std::expected<std::string, Failure> {
        KV_TRY(system->start());
        return std::string();
    });
}

KV_EXPORT HRESULT HcsTerminateComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation, const char16_t*) {
    auto system = system_of(compute_system);
    if (system == nullptr) return e_pointer;
    // A system that was never started can be terminated too: it goes straight to stopped, and a
    // later start is refused.
    return run_operation(operation, [system]() -> std::expected<std::string, Failure> {
        KV_TRY(system->terminate());
        return std::string();
    });
}

KV_EXPORT HRESULT HcsGetComputeSystemProperties(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                                const char16_t* property_query) {
    auto system = system_of(compute_system);
    if (system == nullptr) return e_pointer;
    std::string query_text;
    try {
        // Converted during the call, since the caller's buffer may be gone by the time the worker
        // runs.
        if (property_query != nullptr) query_text = utf8_from_wide(property_query);
    } catch (...) {
        return e_unexpected;
    }
    return run_operation(operation, [system, has_query = property_query != nullptr,
                                     query_text]() -> std::expected<std::string, Failure> {
        // A null query is allowed, but an empty string is not JSON and fails. The query's content
        // does not change the document returned.
        if (has_query) {
            auto query = nlohmann::json::parse(query_text, nullptr, false);
            if (query.is_discarded() || !query.is_object())
                return std::unexpected(Failure{hcs_e_invalid_json, "the property query is not a JSON object"});
        }
        return system->properties_document();
    });
}

KV_EXPORT void HcsCloseComputeSystem(HCS_SYSTEM compute_system) {
    if (compute_system == nullptr) return;
    std::unique_ptr<SystemHandle> handle(static_cast<SystemHandle*>(compute_system));
    std::shared_ptr<ComputeSystem> system = std::move(handle->system);
    handle.reset();
    // Without the flag the table keeps its reference, so the VM runs on and its id stays taken.
    if (!system->config().terminate_on_last_handle_closed) return;
    try {
        {
            std::lock_guard lock(systems_lock);
            // Not the last reference, as the local one is still held: the destructor can wait 20 s
            // for the launcher and 5 s more after killing it, which must not happen under
            // systems_lock.
            systems().erase(system->id());
        }
        // The last reference ends the VM and waits for its clean-up: never on the caller's thread.
        std::thread([last = std::move(system)]() mutable { last.reset(); }).detach();
    } catch (...) {
    }
}

KV_EXPORT HRESULT HcsGrantVmAccess(const char16_t* vm_id, const char16_t* file_path) {
    try {
        std::int32_t hr = access_check(vm_id, file_path);
        if (hr == s_ok) grant_vm_access(utf8_from_wide(vm_id), utf8_from_wide(file_path));
        return hr;
    } catch (...) {
        return e_unexpected;
    }
}

KV_EXPORT HRESULT HcsRevokeVmAccess(const char16_t* vm_id, const char16_t* file_path) {
    if (vm_id == nullptr || file_path == nullptr) return e_pointer;
    try {
        // The file is not looked up first, so access can also be revoked for one that has been
        // deleted.
        revoke_vm_access(utf8_from_wide(vm_id), utf8_from_wide(file_path));
        return s_ok;
    } catch (...) {
        return e_unexpected;
    }
}
