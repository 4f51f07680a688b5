// Whether a running job works on a device; mounting, unmounting and detaching keep away from it.
#pragma once

namespace vellumd {

// The device is the device of a running job, or a partition of it, or holds it.
bool path_used_by_job(const char* device);

}  // namespace vellumd
