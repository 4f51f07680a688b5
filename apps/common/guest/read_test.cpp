/*
 * Condenses a read-test answer into one result and grades the disk from it. The records are walked
 * in order: samples are counted, and a summary record supplies the remaining fields. The report
 * then turns that result into text lines and a health level that can only rise as the checks run,
 * and a separate function gives the sentence for the level.
 */
#include "apps/common/guest/read_test.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "apps/common/guest/guest_listing.hpp"
#include "apps/common/text/translation.hpp"
#include "qvproto/guest_replies.hpp"

namespace apps {
namespace {

namespace read_field = qvproto::read_test;

// The whole text has to be one finite number: "12.5" gives 12.5, while "", "12.5x", "inf" and
// "1e999" give 0. The report reads a speed of 0 as not measured.
double read_decimal(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
    return value;
}

}  // namespace

ReadTestResult read_test_result(std::string_view body) {
    ReadTestResult result;
    for (const GuestRecord& record : parse_guest_records(body)) {
        std::string_view kind = record_text(record, read_field::kind);
        if (kind == "sample") {
            ++result.samples;
        } else if (kind == "summary") {
            // The count is carried over the reset, so samples before and after a summary add up,
            // while a later summary replaces the fields of an earlier one.
            std::uint64_t samples = result.samples;
            result = ReadTestResult{};
            result.samples = samples;
            result.device = record_text(record, read_field::device);
            result.size = read_unsigned(record_text(record, read_field::size));
            result.errors = read_unsigned(record_text(record, read_field::errors));
            result.timeouts = read_unsigned(record_text(record, read_field::timeouts));
            result.slow = read_unsigned(record_text(record, read_field::slow));
            result.median_ms = read_unsigned(record_text(record, read_field::median_ms));
            result.max_ms = read_unsigned(record_text(record, read_field::max_ms));
            result.random_mbps = read_decimal(record_text(record, read_field::random_mbps));
            result.sequential_mbps = read_decimal(record_text(record, read_field::sequential_mbps));
            result.sequential_error = record_text(record, read_field::sequential_error);
            result.aborted = record_text(record, read_field::aborted) == "1";
        }
    }
    return result;
}

ReadTestReport read_test_report(const ReadTestResult& r) {
    ReadTestReport report;
    // Takes the worse of the old and new level, so slow reads found after errors cannot lower
    // Failing to Degraded.
    auto at_least = [&](DiskHealth h) { report.health = std::max(report.health, h); };
    // An aborted test counts as failing even when both counters are 0.
    if (r.errors != 0 || r.timeouts != 0 || r.aborted) {
        report.lines.push_back(
            format_translated("读取测试：{0} 个错误，{1} 次超时", r.errors, r.timeouts));
        at_least(DiskHealth::Failing);
    }
    if (r.slow != 0) {
        report.lines.push_back(
            format_translated("{0} 次慢速读取（最慢 {1} 毫秒）", r.slow, r.max_ms));
        at_least(DiskHealth::Degraded);
    }
    if (!r.sequential_error.empty()) {
        report.lines.push_back(format_translated("顺序读取失败：{0}", r.sequential_error));
        // A speed of 0 gives no line, since it also stands for a missing or unreadable value. 9.5
        // is reported as slow, 10 is not.
        at_least(DiskHealth::Failing);
    } else if (r.sequential_mbps > 0 && r.sequential_mbps < 10) {
        report.lines.push_back(
            format_translated("顺序读取仅 {0} MB/s", fmt::format("{:.1f}", r.sequential_mbps)));
        at_least(DiskHealth::Degraded);
    }
    // Each check that raises the level also adds a line, so no lines means the level is still
    // Healthy.
    if (report.lines.empty()) report.lines.emplace_back(tr("无读取错误，延迟正常"));
    return report;
}

std::string health_verdict_text(DiskHealth health) {
    switch (health) {
        case DiskHealth::Healthy:
            return std::string(tr("健康 — 可直接只读浏览"));
        case DiskHealth::Degraded:
            return std::string(tr("有隐患 — 建议先做镜像"));
        case DiskHealth::Failing:
            break;
    }
    // Reached for Failing and for a value outside the enum, so an unexpected level gets the
    // gravest text.
    return std::string(tr("正在损坏 — 请立即镜像，每多读一次都可能丢数据"));
}

}  // namespace apps
