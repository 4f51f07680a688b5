#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/core/engine_entry.hpp"
#include "qvwin/base/memory_reuse.hpp"

namespace {

// Folders named relative to the working directory, as a command line names them, stay those
// folders for every part of the engine and the programs it starts.
void make_folder_variables_absolute() {
    for (const char* name : {"KESTRELVANE_HOST_ROOT", "KESTRELVANE_ENGINE_GUEST_DIR", "KESTRELVANE_WINHOST_LIB_DIR"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(value, ec);
        if (!ec) ::setenv(name, absolute.c_str(), 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    make_folder_variables_absolute();
    // An engine of a build tree finds the platform's stand-in libraries of its own build, where an
    // installed one finds the platform's: KESTRELVANE_WINHOST_LIB_DIR still names another folder.
    ::setenv("KESTRELVANE_WINHOST_LIB_DIR", KV_BUILD_WINHOST_LIB_DIR, 0);
    qvwin::keep_freed_buffers_for_reuse();
    engine::run_program(argc, argv);
}
