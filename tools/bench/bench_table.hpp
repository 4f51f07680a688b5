// A figure for the closing table of tools/bench/run-all: one line, marked so that run-all finds it
// among the bench's own output, with the figure, its goal, the anchor it was measured beside in the
// same run, and the machine's load when it was taken.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

// The mark run-all looks for at a line's start; the fields after it are separated by tabs.
inline constexpr const char* kTableMark = "@table";

// The one-minute load average.
inline std::string load_now() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one.empty() ? "?" : one;
}

inline std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string printed(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// A 95th percentile is taken of at least this many samples; of fewer, the worst stands for it.
inline constexpr std::size_t kSamplesFor95th = 20;

// What a figure of `samples` is in the table: " (95th)", " (worst of 5)", " (one sample)".
inline std::string sampled(std::size_t samples) {
    if (samples >= kSamplesFor95th) return " (95th)";
    return samples == 1 ? " (one sample)" : printed(" (worst of %zu)", samples);
}

// `met` says whether the figure holds its goal; figures without a goal pass an empty goal. `load`:
// the load over the figure's taking where it was taken over a while (as "1.2-1.8"), else now's.
inline void table_row(const std::string& figure, const std::string& value, const std::string& goal,
                      const std::string& anchor, bool met, const std::string& load = load_now()) {
    auto clean = [](std::string text) {
        for (char& c : text)
            if (c == '\t' || c == '\n') c = ' ';
        return text;
    };
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", kTableMark, clean(figure).c_str(), clean(value).c_str(),
                clean(goal).c_str(), clean(anchor).c_str(), clean(load).c_str(),
                goal.empty() ? "-" : (met ? "met" : "MISSED"));
    std::fflush(stdout);
}

// A ratio against its anchor whose goal is a floor: "0.82", ">= 0.95".
inline void ratio_row(const std::string& figure, double ratio, double floor, const std::string& anchor) {
    table_row(figure, printed("%.2f", ratio), printed(">= %.2f", floor), anchor, ratio >= floor);
}

}  // namespace bench
