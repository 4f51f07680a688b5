// Screenshot scenes of the results lists and the preview pane.
#pragma once

#include <QString>
#include <QStringList>

namespace apps {

class MainWindow;

inline const QStringList kResultsScreenshotScenes = {
    QStringLiteral("rec-grid-thumbnails"), QStringLiteral("rec-tree-three"),
    QStringLiteral("rec-preview-text"), QStringLiteral("rec-preview-image"),
    QStringLiteral("rec-empty-category")};

// True for a scene of this list (each starts from the results page's sample content).
bool results_scene(const QString& scene);
// Sets the scene's own content over the results page's sample; does nothing for other scenes.
void results_lists_scene(MainWindow& window, const QString& scene);

}  // namespace apps
