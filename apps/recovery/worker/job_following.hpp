// The background work of an idle pass: list thumbnails and the polls of the running jobs.
#pragma once

#include "apps/recovery/worker/worker.hpp"

namespace apps {

// Works off up to four queued thumbnails.
void make_thumbnails(Worker& worker);
void poll_scan_job(Worker& worker);
void poll_imaging_job(Worker& worker);

}  // namespace apps
