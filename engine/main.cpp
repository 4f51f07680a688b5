#include <cstdlib>

#include "engine/core/engine_entry.hpp"
#include "qvwin/base/memory_reuse.hpp"

int main(int argc, char** argv) {
    // An engine of a build tree finds the platform's stand-in libraries of its own build, where an
    // installed one finds the platform's: KESTRELVANE_WINHOST_LIB_DIR still names another folder.
    ::setenv("KESTRELVANE_WINHOST_LIB_DIR", KV_BUILD_WINHOST_LIB_DIR, 0);
    qvwin::keep_freed_buffers_for_reuse();
    engine::run_program(argc, argv);
}
