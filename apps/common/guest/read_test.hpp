// The guest's read-test answer: the result, the verdict on the disk's health and the report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace apps {

struct ReadTestResult {
    std::string device;
    std::uint64_t size = 0;
    // Counted from the sample records, not read from the summary.
    std::uint64_t samples = 0;
    std::uint64_t errors = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t slow = 0;
    std::uint64_t median_ms = 0;
    std::uint64_t max_ms = 0;
    double random_mbps = 0;
    // In MB/s; 0 also covers a missing or unreadable figure, so the report draws nothing from it.
    double sequential_mbps = 0;
    std::string sequential_error;
    bool aborted = false;
    bool operator==(const ReadTestResult&) const = default;
};

// The values rise with severity; the report relies on this order when it keeps the larger of two
// levels.
enum class DiskHealth { Healthy = 0, Degraded = 1, Failing = 2 };

struct ReadTestReport {
    DiskHealth health = DiskHealth::Healthy;
    std::vector<std::string> lines;
};

ReadTestResult read_test_result(std::string_view body);
ReadTestReport read_test_report(const ReadTestResult& result);
std::string health_verdict_text(DiskHealth health);

}  // namespace apps
