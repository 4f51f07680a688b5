// What the scan page shows while a job runs, read from the job's status replies: the progress of a
// recover job from the last lines of its log, and the hits and progress of a partition search from
// the pages of its log. Only whole lines are read while the job still writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/display_format.hpp"
#include "qvproto/text_map.hpp"

namespace apps {

// The log up to its last line break; the whole log once the job has ended.
std::string_view whole_log_lines(std::string_view log, bool job_ended);

struct ScanProgressTexts {
    std::string progress;  // empty: leave the line on screen as it is
    std::string found;
    std::optional<float> fraction;  // none: indeterminate
};

// A recover job's progress line: read of total (the source size when the job gives no total),
// the time left once 10 seconds have run, and what was found.
ScanProgressTexts recover_progress_texts(const JobProgress& progress, std::uint64_t source_bytes,
                                         double elapsed_seconds);

struct SearchLogPage {
    std::vector<qvproto::TextMap> hits;  // the "signature" records, in log order
    std::string progress;                // the last progress record's text, or empty
    std::optional<float> fraction;
    std::uint64_t consumed = 0;  // bytes of the log read; the next page starts behind them
};

// One page of a partition search's log as the status reply brings it (`log_page`,
// `log_page_bytes`). A line the job has not finished writing stays for the next page, unless the
// job has ended or the line alone fills a whole page of `page_limit` bytes.
SearchLogPage read_search_log_page(const qvproto::TextMap& reply, bool job_ended,
                                   std::uint64_t page_limit);

}  // namespace apps
