/*
 * Formats log lines in a stack buffer and appends them to the run's reply buffer; with a null log
 * both functions do nothing.
 */
#include "guest/agent/core/assembly_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vellumd {

void assembly_log_step(AssemblyLog* log, const char* step, int status, const char* output) {
    if (log == nullptr) return;
    char line[256];
    int n = std::snprintf(line, sizeof line, "[%s] exit=%d\n", step, status);
    if (n < 0) return;
    // snprintf returns the length the whole text would have had: 300 for a 300-byte line, of which
    // 255 are appended.
    std::size_t length = std::min(static_cast<std::size_t>(n), sizeof line - 1);
    reply_buffer_append(log->text, line, length);
    if (output != nullptr && output[0] != 0) {
        // Tool output bypasses the line buffer, so its cut does not apply here.
        reply_buffer_append(log->text, output, std::strlen(output));
        reply_buffer_append(log->text, "\n", 1);
    }
}

void assembly_log_line(AssemblyLog* log, const char* format, ...) {
    if (log == nullptr) return;
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    reply_buffer_append(log->text, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

}  // namespace vellumd
