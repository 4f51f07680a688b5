// The log of one assembly run: step lines with their status and the tools' output.
#pragma once

#include "guest/agent/core/frames.hpp"

namespace vellumd {

struct AssemblyLog {
    ReplyBuffer text;
};

// "[step] exit=N\n" (cut to 255 bytes), then the output and "\n" when there is any. A null log is ignored.
void assembly_log_step(AssemblyLog* log, const char* step, int status, const char* output);
void assembly_log_line(AssemblyLog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vellumd
