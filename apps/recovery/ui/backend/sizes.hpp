// The Sizes global: the window's font sizes and the spacings, corner radii and widths its pieces
// share, in pixels. A size that only one piece's geometry needs stays with that piece.
#pragma once

#include <QObject>

namespace apps {

class Sizes : public QObject {
    Q_OBJECT
    // The font sizes, smallest first: the body text is 13.
    Q_PROPERTY(int fontCaption MEMBER fontCaption_ CONSTANT)
    Q_PROPERTY(int fontSmall MEMBER fontSmall_ CONSTANT)
    Q_PROPERTY(int fontBody MEMBER fontBody_ CONSTANT)
    Q_PROPERTY(int fontLarge MEMBER fontLarge_ CONSTANT)
    Q_PROPERTY(int fontSubtitle MEMBER fontSubtitle_ CONSTANT)
    Q_PROPERTY(int fontHeading MEMBER fontHeading_ CONSTANT)
    Q_PROPERTY(int fontHeadingLarge MEMBER fontHeadingLarge_ CONSTANT)
    Q_PROPERTY(int fontTitle MEMBER fontTitle_ CONSTANT)
    Q_PROPERTY(int fontFigure MEMBER fontFigure_ CONSTANT)
    Q_PROPERTY(int fontDisplay MEMBER fontDisplay_ CONSTANT)
    // Lines: borders and dividers.
    Q_PROPERTY(int hairline MEMBER hairline_ CONSTANT)
    // The gaps between the items of a row or column, smallest first.
    Q_PROPERTY(int spacingTiny MEMBER spacingTiny_ CONSTANT)
    Q_PROPERTY(int spacingSmall MEMBER spacingSmall_ CONSTANT)
    Q_PROPERTY(int spacingCompact MEMBER spacingCompact_ CONSTANT)
    Q_PROPERTY(int spacingMedium MEMBER spacingMedium_ CONSTANT)
    Q_PROPERTY(int spacingRegular MEMBER spacingRegular_ CONSTANT)
    Q_PROPERTY(int spacingLarge MEMBER spacingLarge_ CONSTANT)
    Q_PROPERTY(int spacingRoomy MEMBER spacingRoomy_ CONSTANT)
    Q_PROPERTY(int spacingWide MEMBER spacingWide_ CONSTANT)
    // Corner radii, smallest first; buttons are rounded by radiusControl, panels by radiusPanel
    // and the footers of dialogs and popups by radiusFooter.
    Q_PROPERTY(int radiusTiny MEMBER radiusTiny_ CONSTANT)
    Q_PROPERTY(int radiusSmall MEMBER radiusSmall_ CONSTANT)
    Q_PROPERTY(int radiusControl MEMBER radiusControl_ CONSTANT)
    Q_PROPERTY(int radiusPanel MEMBER radiusPanel_ CONSTANT)
    Q_PROPERTY(int radiusFooter MEMBER radiusFooter_ CONSTANT)
    Q_PROPERTY(int radiusMedium MEMBER radiusMedium_ CONSTANT)
    Q_PROPERTY(int radiusLarge MEMBER radiusLarge_ CONSTANT)
    // A settings or feedback popup's page, and its content within the page's margins.
    Q_PROPERTY(int popupWidth MEMBER popupWidth_ CONSTANT)
    Q_PROPERTY(int popupContentWidth MEMBER popupContentWidth_ CONSTANT)

  public:
    explicit Sizes(QObject* parent = nullptr) : QObject(parent) {}

  private:
    const int fontCaption_ = 11;
    const int fontSmall_ = 12;
    const int fontBody_ = 13;
    const int fontLarge_ = 14;
    const int fontSubtitle_ = 15;
    const int fontHeading_ = 16;
    const int fontHeadingLarge_ = 17;
    const int fontTitle_ = 20;
    const int fontFigure_ = 22;
    const int fontDisplay_ = 24;
    const int hairline_ = 1;
    const int spacingTiny_ = 2;
    const int spacingSmall_ = 4;
    const int spacingCompact_ = 6;
    const int spacingMedium_ = 8;
    const int spacingRegular_ = 10;
    const int spacingLarge_ = 12;
    const int spacingRoomy_ = 14;
    const int spacingWide_ = 16;
    const int radiusTiny_ = 2;
    const int radiusSmall_ = 4;
    const int radiusControl_ = 5;
    const int radiusPanel_ = 6;
    const int radiusFooter_ = 7;
    const int radiusMedium_ = 8;
    const int radiusLarge_ = 12;
    const int popupWidth_ = 560;
    const int popupContentWidth_ = 512;
};

}  // namespace apps
