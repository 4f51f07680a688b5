// What both start paths do with a new window: the globals every path sets, and the window made
// from its QML.
#pragma once

#include <QSize>
#include <QString>

class QQmlEngine;
class QQuickWindow;

namespace apps {

class MainWindow;
class UiGlobals;

// Translation, the language's font, the version and the file icons.
void set_up_globals(UiGlobals& globals);
// The main window; null and the toolkit's error when it cannot be made.
QQuickWindow* create_window(QQmlEngine& engine, QString& error);
// The window at `usual` size, or at the free area of the screen it opens on when that is
// smaller (the smallest size shrinks with it), placed inside that area.
void fit_window_to_screen(QQuickWindow& window, QSize usual);
// The window's frames told to the contract's frame watch, from the thread that draws them.
void watch_frames(QQuickWindow& window, MainWindow& contract);

}  // namespace apps
