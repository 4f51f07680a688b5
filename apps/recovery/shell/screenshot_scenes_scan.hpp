// Screenshot scenes of the scan page and of the results page's session panels.
#pragma once

#include <QString>
#include <QStringList>

namespace apps {

class MainWindow;

inline const QStringList kScanScreenshotScenes = {
    QStringLiteral("rec-scan-start-0"),   QStringLiteral("rec-scan-start-1"),
    QStringLiteral("rec-scan-start-2"),   QStringLiteral("rec-scan-start-3"),
    QStringLiteral("rec-scan-sweep"),     QStringLiteral("rec-scan-running"),
    QStringLiteral("rec-scan-partitions"), QStringLiteral("rec-results"),
    QStringLiteral("rec-copying"),        QStringLiteral("rec-copy-clean"),
    QStringLiteral("rec-copy-failed")};

// True for a scene that starts from the disk page's sample content (the scan start scenes).
bool scan_scene_on_disk_page(const QString& scene);
// True for a scene that starts from the results page's sample content.
bool scan_scene_on_results_page(const QString& scene);
// Sets the scene's own content over the common sample; does nothing for other scenes.
void scan_scene(MainWindow& window, const QString& scene);

}  // namespace apps
