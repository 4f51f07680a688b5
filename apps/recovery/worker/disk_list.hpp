// The rows of the disk list: the engine's disks, then the added image files.
#pragma once

#include <string>
#include <vector>

#include "apps/recovery/ui/backend/main_window_rows.hpp"
#include "apps/recovery/worker/worker.hpp"

namespace apps {

struct DiskRow {
    std::string key;  // the disk's path or the image file's path: what SelectDisk selects
    DiskListEntry entry;
    bool held_by_other_app = false;
};

// In display order: rows that another app of ours holds come last.
std::vector<DiskRow> disk_card_rows(const Worker& worker);
// Takes the engine's disk listing: a disk of the own rescue keeps the record last seen while
// it was free; then the page is posted again.
void take_disk_listing(Worker& worker, std::vector<DiskRecord> listed);

}  // namespace apps
