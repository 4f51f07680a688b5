// The contrast of every text in sight against what is drawn behind it, read from a frame of the
// window: the colour behind a text is the one most of the pixels in its box have, leaving out
// the text's own ink.
#pragma once

#include <QColor>

#include <string>
#include <vector>

class QImage;
class QQuickWindow;

namespace apps::testing {

// The ratio of the lighter colour's relative luminance to the darker's, both plus 0.05.
double contrast_ratio(const QColor& a, const QColor& b);

// Large text (24 px, or 18.67 px bold) needs 3:1; any other text 4.5:1.
double contrast_needed(double pixel_size, int weight);

// One line per text below its bound: the ratio, the two colours, the text and where it is. Texts
// of a control that is off (not enabled) are not asked, as a reader knows it cannot be used.
std::vector<std::string> contrast_faults(QQuickWindow& window, const QImage& frame);

}  // namespace apps::testing
