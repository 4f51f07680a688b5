// Screenshot mode: the window filled with sample content, one picture per scene written into a
// folder, then the program quits. No worker, no settings, no single-instance service.
#pragma once

#include <QString>
#include <QStringList>

#include "apps/recovery/shell/screenshot_scenes_dialogs.hpp"
#include "apps/recovery/shell/screenshot_scenes_results.hpp"
#include "apps/recovery/shell/screenshot_scenes_scan.hpp"

class QQuickWindow;

namespace apps {

class MainWindow;

inline const QStringList kScreenshotScenes =
    QStringList{QStringLiteral("rec-start"), QStringLiteral("rec-browse"),
                QStringLiteral("rec-force"), QStringLiteral("disk-none"),
                QStringLiteral("disk-method-0"), QStringLiteral("disk-method-1"),
                QStringLiteral("disk-method-2"), QStringLiteral("disk-held"),
                QStringLiteral("disk-banners")} +
    kDialogScenes + kScanScreenshotScenes + kResultsScreenshotScenes;

// Puts the window back to its fresh state, then sets the sample content of the scene; an
// unknown scene gets the common part only.
void demo_data(MainWindow& window, const QString& scene);

// Shows the window, writes <folder>/<scene>.png for every scene and quits the event loop after
// the last. Call before running the loop.
void start_screenshot_run(QQuickWindow& window, MainWindow& contract, const QString& folder);

}  // namespace apps
