// What a drive's storage probe may show its app. The drives of every app share one VM, whose
// probe lists all of them: the app sees only the records of its own user's drives (the served
// disks, their partitions and what was built on them alone), never other users' labels, ids
// or sizes.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace engine {

// The probe's record lines less those of devices not built on `own` (device names such as
// "nbd0"); the summary counts the block records kept.
std::string own_probe_records(std::string_view body, const std::set<std::string>& own);

}  // namespace engine
