/*
 * Picks each colour from the dark_ flag when it is read, so a single darkChanged signal refreshes
 * every bound colour; the flag is derived once at construction and afterwards changes only through
 * set_dark.
 */
#include "apps/recovery/ui/backend/theme.hpp"

#include <QGuiApplication>
#include <QPalette>

namespace apps {

Theme::Theme(QObject* parent) : QObject(parent) {
    // The style palette's window colour tells a dark scheme from a light one.
    dark_ = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void Theme::set_dark(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    emit darkChanged();
}

// The leading byte is alpha: 0xE6000000 is black at 230 of 255, about 90% opaque.
QColor Theme::foreground() const {
    return dark_ ? QColor::fromRgba(0xFFFFFFFFu) : QColor::fromRgba(0xE6000000u);
}

QColor Theme::accent_fill() const {
    return dark_ ? QColor::fromRgba(0xFF60CDFFu) : QColor::fromRgba(0xFF005FB8u);
}

QColor Theme::control_border_top() const {
    return dark_ ? QColor::fromRgba(0x17FFFFFFu) : QColor::fromRgba(0x0F000000u);
}

QColor Theme::control_border_bottom() const {
    return dark_ ? QColor::fromRgba(0x12FFFFFFu) : QColor::fromRgba(0x29000000u);
}

}  // namespace apps
