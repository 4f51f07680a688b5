// A figure for the closing table of tools/bench/run-all: one line, marked so that run-all finds it
// among the bench's own output, with the figure, its goal, the anchor it was measured beside in the
// same run, and the machine's load when it was taken.
#pragma once

#include <cstdarg>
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

// `met` says whether the figure holds its goal; figures without a goal pass an empty goal.
inline void table_row(const std::string& figure, const std::string& value, const std::string& goal,
                      const std::string& anchor, bool met) {
    auto clean = [](std::string text) {
        for (char& c : text)
            if (c == '\t' || c == '\n') c = ' ';
        return text;
    };
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", kTableMark, clean(figure).c_str(), clean(value).c_str(),
                clean(goal).c_str(), clean(anchor).c_str(), load_now().c_str(),
                goal.empty() ? "-" : (met ? "met" : "MISSED"));
    std::fflush(stdout);
}

// A ratio against its anchor whose goal is a floor: "0.82", ">= 0.95".
inline void ratio_row(const std::string& figure, double ratio, double floor, const std::string& anchor) {
    table_row(figure, printed("%.2f", ratio), printed(">= %.2f", floor), anchor, ratio >= floor);
}

}  // namespace bench
