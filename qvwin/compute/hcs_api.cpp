/*
 * Fills a table of HCS entry points from the library, then offers blocking calls on top of it. A
 * wrapper for an asynchronous call creates an operation, issues the call with it, waits for a
 * limited time and turns the result document into either the return value or the error text.
 * Granting and revoking file access call the library directly, with no operation and no time
 * limit. `load_hcs` has to succeed first, since the other functions take its table and call
 * through it without checking for null. A negative HRESULT counts as failure throughout, and zero
 * or above as success.
 */
#include "qvwin/compute/hcs_api.hpp"

#include <fmt/format.h>

#include <utility>

#include "qvproto/try.hpp"
#include "qvwin/compute/library_loader.hpp"
#include "qvwin/base/local_memory.hpp"
#include "qvwin/base/wide_text.hpp"

namespace qvwin {
namespace {

constexpr std::string_view hcs_library_name = "computecore.dll";

// The message shown to the user: the Virtual Machine Platform feature is off, or the computer has
// not been restarted since it was turned on. The library name and Windows error number close it,
// such as `computecore.dll` and 126 when no file was found.
std::string load_failure_text(std::string_view library, std::uint32_t windows_error) {
    return fmt::format(
        "需要开启 Windows 的“虚拟机平台”功能：该功能尚未开启，或开启后还没有重启过电脑。"
        "可重新运行 Kestrelvane 安装程序自动开启，或按照 Kestrelvane 的说明页面 https://kestrelvane.com/help/virtual-machine-platform "
        "手动开启后重启电脑。（{} 无法加载，错误 {}）",
        library, windows_error);
}

template <typename Fn>
bool resolve(const LoadedLibrary& library, const char* name, Fn& slot) {
    void* address = library.symbol(name);
    if (address == nullptr) return false;
    // The cast takes its signature from the slot's declared type and nothing compares it with the
    // library, so a wrong declaration in `HcsApi` shows up only when called.
    slot = reinterpret_cast<Fn>(address);
    return true;
}

// One HCS operation: created with no context and no callback, closed when it goes.
class Operation {
public:
    // Keeps a reference to the table, which must outlive the operation because the destructor
    // closes through it.
    explicit Operation(const HcsApi& api) : api_(api), handle_(api.HcsCreateOperation(nullptr, nullptr)) {}
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation() {
        if (handle_ != nullptr) api_.HcsCloseOperation(handle_);
    }
    HCS_OPERATION get() const { return handle_; }

    // Waits for the result; the document is copied to owned text and HCS's copy released.
    std::pair<Hresult, std::string> wait(std::uint32_t timeout_ms) const {
        // Stays null if the call hands out no document; the text is then empty and there is
        // nothing to free.
        char16_t* document = nullptr;
        Hresult hr = api_.HcsWaitForOperationResult(handle_, timeout_ms, &document);
        // The document is read before the HRESULT is judged, because a failed operation may
        // describe its error there.
        std::string text = wide_text_to_owned(document);
        if (document != nullptr) local_free(document);
        return {hr, std::move(text)};
    }

private:
    const HcsApi& api_;
    HCS_OPERATION handle_;
};

// Issues a call with a fresh operation and waits for its result document.
template <typename Call>
std::expected<std::string, HcsError> call_and_wait(const HcsApi& api, std::uint32_t timeout_ms, Call call) {
    // Closed on every return path, and after the wait, since it lives until this function ends.
    Operation operation(api);
    // A call refused at once is not waited for. It has no document, so the error text is empty and
    // `display` shows the code alone.
    if (Hresult hr = call(operation.get()); hr < 0) return std::unexpected(HcsError{"", hr});
    auto [hr, document] = operation.wait(timeout_ms);
    // On failure the same document that would have been the result becomes the error text.
    if (hr < 0) return std::unexpected(HcsError{std::move(document), hr});
    return document;
}

}  // namespace

std::string HcsError::display() const {
    // Unsigned, so that the bit pattern is printed: -2143878892 comes out as 0x80370114, where a
    // signed value would give a minus sign and its magnitude.
    auto code = static_cast<std::uint32_t>(hresult);
    if (text.empty()) return fmt::format("HRESULT 0x{:08X}", code);
    return fmt::format("HRESULT 0x{:08X} {}", code, text);
}

std::expected<std::shared_ptr<const HcsApi>, std::string> load_hcs() {
    auto library = LoadedLibrary::load(hcs_library_name);
    if (!library) return std::unexpected(load_failure_text(hcs_library_name, library.error().windows_error));

    auto api = std::make_shared<HcsApi>();
    const char* missing = nullptr;
    // Keeps the first missing name and skips the lookups after it, so the error names one function
    // even if several are absent.
    auto need = [&](const char* name, auto& slot) {
        if (missing == nullptr && !resolve(*library, name, slot)) missing = name;
    };
    need("HcsCreateOperation", api->HcsCreateOperation);
    need("HcsCloseOperation", api->HcsCloseOperation);
    need("HcsWaitForOperationResult", api->HcsWaitForOperationResult);
    need("HcsCreateComputeSystem", api->HcsCreateComputeSystem);
    need("HcsStartComputeSystem", api->HcsStartComputeSystem);
    need("HcsTerminateComputeSystem", api->HcsTerminateComputeSystem);
    need("HcsGetComputeSystemProperties", api->HcsGetComputeSystemProperties);
    need("HcsCloseComputeSystem", api->HcsCloseComputeSystem);
    need("HcsGrantVmAccess", api->HcsGrantVmAccess);
    need("HcsRevokeVmAccess", api->HcsRevokeVmAccess);
    need("HcsModifyComputeSystem", api->HcsModifyComputeSystem);
    // Returning here unloads the library with `library`.
    if (missing != nullptr) return std::unexpected(fmt::format("missing function {}", missing));
    // Must follow the check above and precede the return: the table's pointers lead into the
    // library, and they would dangle if `library` unloaded it on leaving.
    library->keep_loaded();
    return api;
}

// On success the caller owns the returned handle and has to close it with `HcsCloseComputeSystem`;
// the result document is dropped.
std::expected<HCS_SYSTEM, HcsError> hcs_create_system(const HcsApi& api, std::string_view id,
                                                      std::string_view document) {
    // The wide texts are locals of this function, so the pointers passed in the lambda stay valid
    // until the wait is over.
    std::u16string wide_id = to_wide_text(id);
    std::u16string wide_document = to_wide_text(document);
    HCS_SYSTEM system = nullptr;
    auto result = call_and_wait(api, hcs_create_timeout_ms, [&](HCS_OPERATION operation) {
        return api.HcsCreateComputeSystem(wide_id.c_str(), wide_document.c_str(), operation, nullptr, &system);
    });
    if (!result) {
        // Nobody else ever sees a handle of a create that failed; do not leak it.
        if (system != nullptr) api.HcsCloseComputeSystem(system);
        return std::unexpected(std::move(result.error()));
    }
    return system;
}

std::expected<void, HcsError> hcs_start_system(const HcsApi& api, HCS_SYSTEM system) {
    auto result = call_and_wait(api, hcs_start_timeout_ms, [&](HCS_OPERATION operation) {
        return api.HcsStartComputeSystem(system, operation, nullptr);
    });
    KV_TRY(result);
    return {};
}

std::expected<std::string, HcsError> hcs_system_properties(const HcsApi& api, HCS_SYSTEM system,
                                                           std::string_view query) {
    std::u16string wide_query = to_wide_text(query);
    return call_and_wait(api, hcs_properties_timeout_ms, [&](HCS_OPERATION operation) {
        return api.HcsGetComputeSystemProperties(system, operation, wide_query.c_str());
    });
}

// Blocks until the termination has ended or the limit has passed, so a caller that closes the
// handle next doesn't normally do so in the middle of it.
void hcs_terminate_system(const HcsApi& api, HCS_SYSTEM system) {
    (void)call_and_wait(api, hcs_terminate_timeout_ms, [&](HCS_OPERATION operation) {
        return api.HcsTerminateComputeSystem(system, operation, nullptr);
    });
}

std::expected<void, HcsError> hcs_grant_vm_access(const HcsApi& api, std::string_view vm_id, std::string_view path) {
    std::u16string wide_id = to_wide_text(vm_id);
    std::u16string wide_path = to_wide_text(path);
    // There is no operation and so no result document; the call and path serve as the error text
    // instead.
    if (Hresult hr = api.HcsGrantVmAccess(wide_id.c_str(), wide_path.c_str()); hr < 0)
        return std::unexpected(HcsError{fmt::format("HcsGrantVmAccess({})", path), hr});
    return {};
}

void hcs_revoke_vm_access(const HcsApi& api, std::string_view vm_id, std::string_view path) {
    std::u16string wide_id = to_wide_text(vm_id);
    std::u16string wide_path = to_wide_text(path);
    (void)api.HcsRevokeVmAccess(wide_id.c_str(), wide_path.c_str());
}

}  // namespace qvwin
