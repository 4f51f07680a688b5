#include "engine/core/engine_entry.hpp"
#include "qvwin/base/memory_reuse.hpp"

int main(int argc, char** argv) {
    qvwin::keep_freed_buffers_for_reuse();
    engine::run_program(argc, argv);
}
