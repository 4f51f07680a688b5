/*
 * Binds dokan2.dll at run time on first use and keeps the outcome, a function table or an error
 * text, for the rest of the process. reset_request_timeout goes through load_dokan too, so it
 * needs no earlier call.
 */
#include "engine/letters/dokan_binding.hpp"

#include <mutex>

#include "qvwin/compute/library_loader.hpp"

namespace letters {

const std::expected<DokanApi, std::string>& load_dokan() {
    static std::once_flag once;
    static std::expected<DokanApi, std::string> api = std::unexpected(std::string());
    // Threads that arrive during the first call wait here until `api` is set.
    std::call_once(once, [] {
        auto library = qvwin::LoadedLibrary::load("dokan2.dll");
        if (!library) {
            api = std::unexpected(std::string("Dokany (dokan2.dll) is not installed"));
            return;
        }
        auto init = reinterpret_cast<DokanInitFn>(library->symbol("DokanInit"));
        DokanApi bound;
        bound.create_file_system = reinterpret_cast<DokanCreateFileSystemFn>(library->symbol("DokanCreateFileSystem"));
        bound.close_handle = reinterpret_cast<DokanCloseHandleFn>(library->symbol("DokanCloseHandle"));
        if (init == nullptr || bound.create_file_system == nullptr || bound.close_handle == nullptr) {
            api = std::unexpected(std::string("dokan2.dll lacks DokanCreateFileSystem (Dokany 2 is needed)"));
            return;
        }
        init();
        bound.reset_timeout = reinterpret_cast<DokanResetTimeoutFn>(library->symbol("DokanResetTimeout"));
        // `library` ends with this lambda while the pointers in `api` live on, so the DLL has to
        // stay loaded.
        library->keep_loaded();
        api = bound;
    });
    return api;
}

void reset_request_timeout(DOKAN_FILE_INFO* info) {
    const auto& api = load_dokan();
    // Does nothing when the binding failed or this entry point is absent.
    if (api && api->reset_timeout != nullptr) api->reset_timeout(60000, info);
}

}  // namespace letters
