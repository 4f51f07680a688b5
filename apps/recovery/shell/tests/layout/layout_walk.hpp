// A walk over a shown window's item tree that finds what a reader would see as broken: a text
// cut without an ellipsis, a button label cut with no tooltip showing it whole, an element outside the window, a text
// drawn under an opaque element painted after it, a text, picture or control drawn over another
// that is not its own, a list taller than its view with no scroll bar in sight. What a modal
// scrim covers is not looked at.
#pragma once

#include <QRectF>
#include <QString>

#include <string>
#include <vector>

class QQuickItem;
class QQuickWindow;

namespace apps::testing {

// One line per fault: what is wrong, the text (or the element) and where it is drawn. Below the
// window's smallest size the name column's width of about 20 characters is not asked: that room
// is what the smallest size is for.
std::vector<std::string> layout_faults(QQuickWindow& window, bool below_smallest = false);

// The texts a reader sees: shown, inside the window and not under a modal scrim.
std::vector<QString> texts_in_sight(QQuickWindow& window);

// A text a reader sees (a label, or what an input field holds), where its glyphs are drawn inside
// its clips and the window, and the opacity its ancestors give it.
struct TextInSight {
    QQuickItem* item = nullptr;
    QRectF box;
    qreal opacity = 1;
};
std::vector<TextInSight> text_boxes_in_sight(QQuickWindow& window);

// True when a modal scrim lies over the item: it waits for the dialog above.
bool under_scrim(QQuickWindow& window, const QQuickItem* item);
// True when the whole of a text's glyphs shows: inside every view and clip that holds it.
bool wholly_in_sight(QQuickWindow& window, const QQuickItem* text);

}  // namespace apps::testing
