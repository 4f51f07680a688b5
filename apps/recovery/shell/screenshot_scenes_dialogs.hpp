// Screenshot scenes of the disk tools, the confirmation dialogs, the settings window and the
// welcome window, over the results page.
#pragma once

#include <QString>
#include <QStringList>

namespace apps {

class MainWindow;

inline const QStringList kDialogScenes = {
    QStringLiteral("rec-end-session"),    QStringLiteral("rec-leave-results"),
    QStringLiteral("rec-close-window"),   QStringLiteral("rec-imaging-new"),
    QStringLiteral("rec-imaging-running"), QStringLiteral("rec-imaging-fine"),
    QStringLiteral("rec-health-testing"), QStringLiteral("rec-health-ok"),
    QStringLiteral("rec-health-bad"),     QStringLiteral("rec-settings"),
    QStringLiteral("rec-welcome")};

bool is_dialog_scene(const QString& scene);

// Opens the scene's dialog with sample content; the page below is set by the caller.
void dialog_scene(MainWindow& window, const QString& scene);

}  // namespace apps
