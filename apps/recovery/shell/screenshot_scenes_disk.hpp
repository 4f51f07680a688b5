// Screenshot scenes of the sidebar's disk list and the disk page.
#pragma once

#include <QString>

#include "apps/recovery/ui/backend/disk_details.hpp"

namespace apps {

class MainWindow;

// Fills the window for one of the disk page's scenes ("disk-..."); false for any other name.
bool disk_page_scene(MainWindow& window, const QString& scene);

// The camera card the scenes show on the disk page.
DiskDetails camera_card_record();

}  // namespace apps
