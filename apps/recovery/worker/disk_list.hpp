// The rows of the disk list: the engine's disks, then the added image files.
#pragma once

#include <string>
#include <vector>

#include "apps/recovery/ui/backend/main_window_rows.hpp"

namespace apps {

struct DiskRow {
    std::string key;  // the disk's path or the image file's path: what SelectDisk selects
    DiskListEntry entry;
    bool held_by_other_app = false;
};

}  // namespace apps
