// What the polls of an idle pass read of a running scan: its progress from the log, and a
// partition search's hits. The idle pass's handlers are in worker_handlers.hpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/recovery/worker/worker.hpp"
#include "qvproto/text_map.hpp"

namespace apps {

// Whether thumbnails are queued or in the maker's hands (make_thumbnails).
bool thumbnails_due(const WorkerState& state);

// What a poll shows of a running scan: the progress and found lines (empty: left as shown)
// and the share done, when there is one.
// The lines are kept as what makes them, so a change of language makes them again.
struct ScanProgress {
    LocalText progress = LocalText(std::string());
    LocalText found = LocalText(std::string());
    std::optional<float> fraction;
};
// A recover job's progress from the last progress line of its log tail.
ScanProgress recover_progress(ScanJob& job, std::string_view log_tail, Clock::time_point now);
// One page of a partition search's log: the signature hits go to the job and the offset moves
// on; the page's last progress line, if any. While the job runs, a line after the last line
// feed is still being written and waits for the next page.
std::optional<ScanProgress> read_log_page(ScanJob& job, const qvproto::TextMap& reply, bool ended);

}  // namespace apps
