/*
 * Turns a job's counters and log text into what a progress display needs: formatted lines, a
 * fraction and found records. One path works from counters already parsed for a recover job. The
 * other cuts a page of a search log into lines, decodes each as a form record and sorts them by
 * kind, reporting how many bytes it used up so that the caller can ask for the next page from
 * there. Nothing is kept between calls.
 */
#include "apps/recovery/worker/scan_progress.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "apps/common/guest_listing.hpp"
#include "apps/common/translation.hpp"
#include "qvproto/guest_client.hpp"

namespace apps {
namespace {

// Gives nothing unless the entire value is a decimal number that fits 64 bits; the caller then
// falls back to the length of the page text. The plus sign is removed first because from_chars
// does not accept one.
std::optional<std::uint64_t> read_page_bytes(const qvproto::TextMap& reply) {
    auto it = reply.find("log_page_bytes");
    if (it == reply.end()) return std::nullopt;
    std::string_view text = it->second;
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

double read_number(const qvproto::TextMap& record, std::string_view key) {
    std::string_view text = record_text(record, key);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan", so the finite check is needed to turn those into 0
    // like other unusable text.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
    return value;
}

// Converting a double outside the integer's range is undefined, so both ends are cut off first.
// The negated test also catches NaN, and the upper literal rounds to 2^64 as a double.
std::uint64_t whole_bytes(double value) {
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string_view whole_log_lines(std::string_view log, bool job_ended) {
    if (job_ended) return log;
    // While the job runs, "ab\ncd" gives "ab\n"; without a line break there is nothing whole to
    // return yet. The result is a view into `log`.
    std::size_t last = log.rfind('\n');
    return last == std::string_view::npos ? std::string_view() : log.substr(0, last + 1);
}

ScanProgressTexts recover_progress_texts(const JobProgress& progress, std::uint64_t source_bytes,
                                         double elapsed_seconds) {
    ScanProgressTexts texts;
    std::uint64_t read = progress.read;
    // If the source size is 0 too, there is no total to measure against, and the progress text and
    // fraction stay unset.
    std::uint64_t total = progress.total != 0 ? progress.total : source_bytes;
    if (total != 0) {
        if (read < total) texts.fraction = static_cast<float>(read) / static_cast<float>(total);
        // Capped so that a read count beyond the total still shows 100 percent.
        std::uint64_t done = std::min(read, total);
        // Above 2^64 / 100 bytes the product would overflow; the coarse quotient is exact enough.
        std::uint64_t percent = done <= UINT64_MAX / 100 ? done * 100 / total : done / (total / 100);
        texts.progress =
            format_translated("已读 {0} / {1}（{2}%）", format_size(read), format_size(total), percent);
        // Some bytes must have been read, or the rate would be 0 and divided by; read < total
        // keeps the unsigned subtraction from wrapping. 1000 of 4000 bytes in 20 seconds is 50 a
        // second, leaving 60 seconds.
        if (read > 0 && read < total && elapsed_seconds >= 10.0) {
            double rate = static_cast<double>(read) / elapsed_seconds;
            double remaining = static_cast<double>(total - read) / rate;
            texts.progress += format_translated(" · 剩余约 {0}", format_remaining(whole_bytes(remaining)));
        }
    }
    texts.found = format_translated("已找到 {0} 个文件（{1}）", progress.files, format_size(progress.bytes));
    return texts;
}

SearchLogPage read_search_log_page(const qvproto::TextMap& reply, bool job_ended,
                                   std::uint64_t page_limit) {
    SearchLogPage page;
    std::string_view text = record_text(reply, "log_page");
    std::uint64_t declared = read_page_bytes(reply).value_or(text.size());
    std::string_view lines = text;
    // Stands as it is for an ended job or an empty text; a running job's unfinished last line
    // lowers it below.
    page.consumed = declared;
    // An empty text with bytes behind it is the trimmed front of the log: skip it.
    if (!job_ended && !text.empty()) {
        lines = whole_log_lines(text, false);
        // Without this case a line filling the page would leave consumed at 0, and the same page
        // would be asked for again and again. A shorter unfinished line does give 0, so it is read
        // again once it has grown.
        bool overlong_line = lines.empty() && declared >= page_limit;
        if (overlong_line) lines = text;
        else page.consumed = std::min<std::uint64_t>(declared, lines.size());
    }
    while (!lines.empty()) {
        std::size_t lf = lines.find('\n');
        std::string_view line = lines.substr(0, lf);
        lines = lf == std::string_view::npos ? std::string_view() : lines.substr(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        qvproto::TextMap record = qvproto::decode_form(line);
        std::string_view kind = record_text(record, "kind");
        if (kind == "signature") {
            page.hits.push_back(std::move(record));
        } else if (kind == "progress") {
            double position = read_number(record, "position");
            double end = read_number(record, "end");
            // A missing or unreadable end reads as 0 and must not be divided by. Later progress
            // records overwrite earlier ones: position 30 of 120 gives a fraction of 0.25.
            if (end > 0) {
                page.progress = format_translated("已检查 {0} / {1}", format_size(whole_bytes(position)),
                                                  format_size(whole_bytes(end)));
                page.fraction = static_cast<float>(position / end);
            }
        }
    }
    return page;
}

}  // namespace apps
