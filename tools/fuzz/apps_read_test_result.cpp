// The guest's read-test answer as the app reads it, and the verdict and report made from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/common/guest/read_test.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const apps::ReadTestResult result =
        apps::read_test_result(std::string_view(reinterpret_cast<const char*>(data), size));
    const apps::ReadTestReport report = apps::read_test_report(result);
    (void)apps::health_verdict_text(report.health);
    return 0;
}
