// The Palette global: the program's fixed colours (#AARRGGBB) and the window font family.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>

namespace apps {

// Offers each colour as a read-only property and the font family as the one writable value.
// CONSTANT tells bindings that a colour has no change signal, so they would not refresh if it
// changed at run time; the const members hold that promise. A new colour needs both a property
// line and an initialised member. The older roles go through getters, while the later ones are
// bound straight to their members with MEMBER.
class Palette : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor accentSoft READ accentSoft CONSTANT)
    Q_PROPERTY(QColor headerBg READ headerBg CONSTANT)
    Q_PROPERTY(QColor canvas READ canvas CONSTANT)
    Q_PROPERTY(QColor textMuted READ textMuted CONSTANT)
    Q_PROPERTY(QString fontFamily READ font_family WRITE set_font_family NOTIFY fontFamilyChanged)
    Q_PROPERTY(QColor success READ success CONSTANT)
    Q_PROPERTY(QColor successSoft READ successSoft CONSTANT)
    Q_PROPERTY(QColor text READ text CONSTANT)
    Q_PROPERTY(QColor divider READ divider CONSTANT)
    Q_PROPERTY(QColor lightBlue READ lightBlue CONSTANT)
    Q_PROPERTY(QColor lightGreen READ lightGreen CONSTANT)
    Q_PROPERTY(QColor hoverFill READ hoverFill CONSTANT)
    Q_PROPERTY(QColor warning READ warning CONSTANT)
    Q_PROPERTY(QColor warningSoft READ warningSoft CONSTANT)
    Q_PROPERTY(QColor danger READ danger CONSTANT)
    Q_PROPERTY(QColor sidebar READ sidebar CONSTANT)
    Q_PROPERTY(QColor sidebarHeader READ sidebarHeader CONSTANT)
    Q_PROPERTY(QColor sidebarHover READ sidebarHover CONSTANT)
    Q_PROPERTY(QColor white READ white CONSTANT)
    Q_PROPERTY(QColor sidebarSelected READ sidebarSelected CONSTANT)
    Q_PROPERTY(QColor sidebarTextMuted READ sidebarTextMuted CONSTANT)
    Q_PROPERTY(QColor textSecondary READ textSecondary CONSTANT)
    // Roles beside the contract's colours above: every colour the window draws is one of these.
    // Texts, each against the background it sits on.
    Q_PROPERTY(QColor textOnAccent MEMBER textOnAccent_ CONSTANT)
    Q_PROPERTY(QColor textOnAccentSecondary MEMBER textOnAccentSecondary_ CONSTANT)
    Q_PROPERTY(QColor accentText MEMBER accentText_ CONSTANT)
    Q_PROPERTY(QColor textDisabled MEMBER textDisabled_ CONSTANT)
    Q_PROPERTY(QColor previewText MEMBER previewText_ CONSTANT)
    Q_PROPERTY(QColor neutralText MEMBER neutralText_ CONSTANT)
    Q_PROPERTY(QColor recommendedText MEMBER recommendedText_ CONSTANT)
    Q_PROPERTY(QColor link MEMBER link_ CONSTANT)
    // Focus rings: near black, and white for a ring on a dark host; every ring draws both tones.
    Q_PROPERTY(QColor focusRing MEMBER focusRing_ CONSTANT)
    Q_PROPERTY(QColor focusRingOnDark MEMBER focusRingOnDark_ CONSTANT)
    // Controls: buttons, their states, borders.
    Q_PROPERTY(QColor accentHover MEMBER accentHover_ CONSTANT)
    Q_PROPERTY(QColor accentPressed MEMBER accentPressed_ CONSTANT)
    Q_PROPERTY(QColor dangerPressed MEMBER dangerPressed_ CONSTANT)
    Q_PROPERTY(QColor buttonHover MEMBER buttonHover_ CONSTANT)
    Q_PROPERTY(QColor buttonPressed MEMBER buttonPressed_ CONSTANT)
    Q_PROPERTY(QColor controlBorder MEMBER controlBorder_ CONSTANT)
    Q_PROPERTY(QColor checkBorder MEMBER checkBorder_ CONSTANT)
    Q_PROPERTY(QColor selectionBorder MEMBER selectionBorder_ CONSTANT)
    Q_PROPERTY(QColor startFill MEMBER startFill_ CONSTANT)
    Q_PROPERTY(QColor startPressed MEMBER startPressed_ CONSTANT)
    Q_PROPERTY(QColor startBusy MEMBER startBusy_ CONSTANT)
    Q_PROPERTY(QColor titleButtonHover MEMBER titleButtonHover_ CONSTANT)
    Q_PROPERTY(QColor titleButtonPressed MEMBER titleButtonPressed_ CONSTANT)
    Q_PROPERTY(QColor closePressed MEMBER closePressed_ CONSTANT)
    Q_PROPERTY(QColor hoverShade MEMBER hoverShade_ CONSTANT)
    Q_PROPERTY(QColor pressShade MEMBER pressShade_ CONSTANT)
    Q_PROPERTY(QColor rowHover MEMBER rowHover_ CONSTANT)
    Q_PROPERTY(QColor tileHover MEMBER tileHover_ CONSTANT)
    // Surfaces: cards, panels, popups, dialogs.
    Q_PROPERTY(QColor cardBorder MEMBER cardBorder_ CONSTANT)
    Q_PROPERTY(QColor dialogFooter MEMBER dialogFooter_ CONSTANT)
    Q_PROPERTY(QColor scrim MEMBER scrim_ CONSTANT)
    Q_PROPERTY(QColor popupShadow MEMBER popupShadow_ CONSTANT)
    Q_PROPERTY(QColor popupBorder MEMBER popupBorder_ CONSTANT)
    Q_PROPERTY(QColor tooltipShadow MEMBER tooltipShadow_ CONSTANT)
    Q_PROPERTY(QColor tooltipBorder MEMBER tooltipBorder_ CONSTANT)
    Q_PROPERTY(QColor thumbnailBackdrop MEMBER thumbnailBackdrop_ CONSTANT)
    Q_PROPERTY(QColor neutralSoft MEMBER neutralSoft_ CONSTANT)
    Q_PROPERTY(QColor recommendedFill MEMBER recommendedFill_ CONSTANT)
    Q_PROPERTY(QColor infoSoft MEMBER infoSoft_ CONSTANT)
    Q_PROPERTY(QColor infoBorder MEMBER infoBorder_ CONSTANT)
    Q_PROPERTY(QColor successPanel MEMBER successPanel_ CONSTANT)
    Q_PROPERTY(QColor successBorder MEMBER successBorder_ CONSTANT)
    Q_PROPERTY(QColor warningBorder MEMBER warningBorder_ CONSTANT)
    Q_PROPERTY(QColor track MEMBER track_ CONSTANT)
    Q_PROPERTY(QColor stepLine MEMBER stepLine_ CONSTANT)
    // The sidebar.
    Q_PROPERTY(QColor sidebarText MEMBER sidebarText_ CONSTANT)
    Q_PROPERTY(QColor sidebarWarningText MEMBER sidebarWarningText_ CONSTANT)
    Q_PROPERTY(QColor sidebarDivider MEMBER sidebarDivider_ CONSTANT)
    Q_PROPERTY(QColor sidebarButtonHover MEMBER sidebarButtonHover_ CONSTANT)
    Q_PROPERTY(QColor sidebarBadgeFill MEMBER sidebarBadgeFill_ CONSTANT)
    Q_PROPERTY(QColor diskBadgeFill MEMBER diskBadgeFill_ CONSTANT)
    Q_PROPERTY(QColor diskMountedDot MEMBER diskMountedDot_ CONSTANT)
    Q_PROPERTY(QColor diskUnmountedDot MEMBER diskUnmountedDot_ CONSTANT)
    Q_PROPERTY(QColor diskOutline MEMBER diskOutline_ CONSTANT)
    // The drawn drive: its body, its base and its light; an array's members' lights.
    Q_PROPERTY(QColor diskBody MEMBER diskBody_ CONSTANT)
    Q_PROPERTY(QColor diskBase MEMBER diskBase_ CONSTANT)
    Q_PROPERTY(QColor diskLight MEMBER diskLight_ CONSTANT)
    Q_PROPERTY(QColor diskMemberFailed MEMBER diskMemberFailed_ CONSTANT)
    // Icons and marks.
    Q_PROPERTY(QColor iconDeepScan MEMBER iconDeepScan_ CONSTANT)
    Q_PROPERTY(QColor iconImaging MEMBER iconImaging_ CONSTANT)
    Q_PROPERTY(QColor iconDiagnose MEMBER iconDiagnose_ CONSTANT)
    Q_PROPERTY(QColor placeholderIcon MEMBER placeholderIcon_ CONSTANT)
    Q_PROPERTY(QColor warningDot MEMBER warningDot_ CONSTANT)
    Q_PROPERTY(QColor idleDot MEMBER idleDot_ CONSTANT)
    Q_PROPERTY(QColor gaugeUsed MEMBER gaugeUsed_ CONSTANT)
    Q_PROPERTY(QColor gaugeFilled MEMBER gaugeFilled_ CONSTANT)

  public:
    // The in-class initialisers set every colour and the default font, so the palette is complete
    // as soon as it is constructed. A parent, if given, deletes it in the usual QObject way.
    explicit Palette(QObject* parent = nullptr) : QObject(parent) {}
    // The getters return copies, so a caller that adjusts a colour leaves the palette as it was.
    QColor accent() const { return accent_; }
    QColor accentSoft() const { return accentSoft_; }
    QColor headerBg() const { return headerBg_; }
    QColor canvas() const { return canvas_; }
    QColor textMuted() const { return textMuted_; }
    QColor success() const { return success_; }
    QColor successSoft() const { return successSoft_; }
    QColor text() const { return text_; }
    QColor divider() const { return divider_; }
    QColor lightBlue() const { return lightBlue_; }
    QColor lightGreen() const { return lightGreen_; }
    QColor hoverFill() const { return hoverFill_; }
    QColor warning() const { return warning_; }
    QColor warningSoft() const { return warningSoft_; }
    QColor danger() const { return danger_; }
    QColor sidebar() const { return sidebar_; }
    QColor sidebarHeader() const { return sidebarHeader_; }
    QColor sidebarHover() const { return sidebarHover_; }
    QColor white() const { return white_; }
    QColor sidebarSelected() const { return sidebarSelected_; }
    QColor sidebarTextMuted() const { return sidebarTextMuted_; }
    QColor textSecondary() const { return textSecondary_; }
    // Gives "Microsoft YaHei UI" until set_font_family() stores another name.
    QString font_family() const { return font_family_; }
    // Returns without a signal when the name is equal, so writing the same value back cannot start
    // a loop of updates. The comparison is case-sensitive: "Arial" to "arial" counts as a change.
    // The new name is stored before the signal goes out, so a slot that calls font_family()
    // already sees it. An empty name is stored like any other.
    void set_font_family(const QString& family);

  signals:
    // Carries no value: listeners read the name again through font_family().
    void fontFamilyChanged();

  private:
    // The literals put alpha in the top byte, and fromRgba() keeps it. The QColor constructor that
    // takes a QRgb ignores alpha, so with it a tint such as 0x14000000 would become solid black.
    const QColor accent_ = QColor::fromRgba(0xFF3567FFu);
    // Small text on this fill needs accentText_: accent_ reaches a contrast of only about 4.0:1
    // here, accentText_ about 4.5:1.
    const QColor accentSoft_ = QColor::fromRgba(0xFFE8EEFFu);
    const QColor headerBg_ = QColor::fromRgba(0xFFF3F5F7u);
    const QColor canvas_ = QColor::fromRgba(0xFFECEEF2u);
    // About 4.54:1 on white. One step lighter, 0x777777, already falls below 4.5:1, so this grey
    // can only go darker if that ratio is to hold.
    const QColor textMuted_ = QColor::fromRgba(0xFF767676u);
    // As text on successSoft_ this gives about 4.8:1; changing either colour moves that ratio.
    const QColor success_ = QColor::fromRgba(0xFF0F7B0Fu);
    const QColor successSoft_ = QColor::fromRgba(0xFFDFF6DDu);
    const QColor text_ = QColor::fromRgba(0xFF1B1B1Bu);
    // Black at alpha 20 of 255, about 8%. Over white it shows as 235 per channel, and over a
    // tinted surface it darkens that tint instead of laying a fixed grey on it.
    const QColor divider_ = QColor::fromRgba(0x14000000u);
    const QColor lightBlue_ = QColor::fromRgba(0xFF5CA2D1u);
    const QColor lightGreen_ = QColor::fromRgba(0xFF6CB85Au);
    const QColor hoverFill_ = QColor::fromRgba(0xFFF3F3F3u);
    // About 4.5:1 on warningSoft_, with almost no room to lighten this or darken the fill.
    const QColor warning_ = QColor::fromRgba(0xFFB65300u);
    const QColor warningSoft_ = QColor::fromRgba(0xFFFFF4CEu);
    const QColor danger_ = QColor::fromRgba(0xFFC42B1Cu);
    // The sidebar shades rise in lightness from header to base to hover to selected, so a selected
    // row still stands out from one under the pointer.
    const QColor sidebar_ = QColor::fromRgba(0xFF31344Cu);
    const QColor sidebarHeader_ = QColor::fromRgba(0xFF2A2D42u);
    const QColor sidebarHover_ = QColor::fromRgba(0xFF3B3F59u);
    const QColor white_ = QColor::fromRgba(0xFFFFFFFFu);
    const QColor sidebarSelected_ = QColor::fromRgba(0xFF4D5471u);
    // About 7.4:1 on sidebar_ but only about 4.5:1 on sidebarSelected_, so the selected row sets
    // the limit for darkening this text.
    const QColor sidebarTextMuted_ = QColor::fromRgba(0xFFC5C9D7u);
    // Sits between text_ and textMuted_, at about 6.4:1 on white.
    const QColor textSecondary_ = QColor::fromRgba(0xFF5F5F5Fu);
    // Texts, each against the background it sits on.
    const QColor textOnAccent_ = QColor::fromRgba(0xFFFFFFFFu);
    // Alpha 250 of 255 lets a trace of the background through: on accent_ the red channel comes
    // out near 251 instead of 255.
    const QColor textOnAccentSecondary_ = QColor::fromRgba(0xFAFFFFFFu);
    // The accent darkened for small text on the accent's soft fill.
    const QColor accentText_ = QColor::fromRgba(0xFF265BFFu);
    // A control that is off; no contrast is asked of it.
    const QColor textDisabled_ = QColor::fromRgba(0xFF8A8A8Au);
    const QColor previewText_ = QColor::fromRgba(0xFF333333u);
    const QColor neutralText_ = QColor::fromRgba(0xFF4A4A4Au);
    // About 4.55:1 on recommendedFill_, so the two need to be adjusted together.
    const QColor recommendedText_ = QColor::fromRgba(0xFFA05F00u);
    // Has the same value as accentPressed_, but is stored apart: changing one leaves the other
    // alone.
    const QColor link_ = QColor::fromRgba(0xFF2A55D6u);
    // Focus rings: near black, and white for a ring on a dark host; every ring draws both tones.
    const QColor focusRing_ = QColor::fromRgba(0xFF111111u);
    const QColor focusRingOnDark_ = QColor::fromRgba(0xFFFFFFFFu);
    // Controls: buttons, their states, borders.
    const QColor accentHover_ = QColor::fromRgba(0xFF4573FFu);
    // Accent states move both ways from accent_: hover is lighter, pressed is darker.
    const QColor accentPressed_ = QColor::fromRgba(0xFF2A55D6u);
    const QColor dangerPressed_ = QColor::fromRgba(0xFFA3221Au);
    // Unlike the accent states, both of these darken from white: hover by 5 steps per channel,
    // pressed by 13.
    const QColor buttonHover_ = QColor::fromRgba(0xFFFAFAFAu);
    const QColor buttonPressed_ = QColor::fromRgba(0xFFF2F2F2u);
    // Translucent black, so the border stays darker than the surface it is drawn on: about 224 per
    // channel over white, and about 207 in the red channel over canvas_.
    const QColor controlBorder_ = QColor::fromRgba(0x1F000000u);
    const QColor checkBorder_ = QColor::fromRgba(0xFF8A8A8Au);
    const QColor selectionBorder_ = QColor::fromRgba(0xFFE8A33Cu);
    // Pressed is a little darker than this and busy much paler. All three are opaque, so the
    // surface behind does not alter them.
    const QColor startFill_ = QColor::fromRgba(0xFFE3A03Cu);
    const QColor startPressed_ = QColor::fromRgba(0xFFD9932Fu);
    const QColor startBusy_ = QColor::fromRgba(0xFFECC999u);
    // A tint over the surface behind it. On headerBg_ the red channel drops from 243 to about 229
    // here, and to about 213 with titleButtonPressed_.
    const QColor titleButtonHover_ = QColor::fromRgba(0x0F000000u);
    const QColor titleButtonPressed_ = QColor::fromRgba(0x1F000000u);
    // The same red as danger_ at alpha 204, exactly 80%. Over white its red channel becomes about
    // 208 instead of 196, so the result depends on what lies behind.
    const QColor closePressed_ = QColor::fromRgba(0xCCC42B1Cu);
    // This and pressShade_ are black at about 4% and 6%. Being translucent, they can darken a fill
    // of any colour without a separate hover and pressed shade for each one.
    const QColor hoverShade_ = QColor::fromRgba(0x0A000000u);
    const QColor pressShade_ = QColor::fromRgba(0x10000000u);
    // The faintest tint here: white drops only to 249, against 247 with tileHover_.
    const QColor rowHover_ = QColor::fromRgba(0x06000000u);
    const QColor tileHover_ = QColor::fromRgba(0x08000000u);
    // Surfaces: cards, panels, popups, dialogs.
    const QColor cardBorder_ = QColor::fromRgba(0xFFE4E6EBu);
    // Equal to hoverFill_, so a hover drawn in that colour on this footer would not show.
    const QColor dialogFooter_ = QColor::fromRgba(0xFFF3F3F3u);
    // Black at alpha 82, about 32%: white behind it dims to 173 while the content stays readable
    // in outline.
    const QColor scrim_ = QColor::fromRgba(0x52000000u);
    // At about 3% a single layer is barely visible; layers that overlap add up to a darker shade.
    const QColor popupShadow_ = QColor::fromRgba(0x08000000u);
    const QColor popupBorder_ = QColor::fromRgba(0x1A000000u);
    const QColor tooltipShadow_ = QColor::fromRgba(0x22000000u);
    // Only slightly stronger than tooltipShadow_, at alpha 36 against 34.
    const QColor tooltipBorder_ = QColor::fromRgba(0x24000000u);
    const QColor thumbnailBackdrop_ = QColor::fromRgba(0xFFF0F0F0u);
    const QColor neutralSoft_ = QColor::fromRgba(0xFFECECECu);
    const QColor recommendedFill_ = QColor::fromRgba(0xFFFFF1D6u);
    const QColor infoSoft_ = QColor::fromRgba(0xFFEFF4FFu);
    const QColor infoBorder_ = QColor::fromRgba(0xFFD3DEFCu);
    const QColor successPanel_ = QColor::fromRgba(0xFFF2FAF1u);
    const QColor successBorder_ = QColor::fromRgba(0xFFBFE5BCu);
    const QColor warningBorder_ = QColor::fromRgba(0xFFF3DCA0u);
    const QColor track_ = QColor::fromRgba(0xFFE4E4E4u);
    const QColor stepLine_ = QColor::fromRgba(0xFFDCDCDCu);
    // The sidebar.
    const QColor sidebarText_ = QColor::fromRgba(0xFFFFFFFFu);
    const QColor sidebarWarningText_ = QColor::fromRgba(0xFFE3A03Cu);
    // The sidebar is dark, so its divider, button hover and badge fill are translucent white,
    // which lightens. Over sidebar_ the divider's red channel goes from 49 to about 74.
    const QColor sidebarDivider_ = QColor::fromRgba(0x1FFFFFFFu);
    const QColor sidebarButtonHover_ = QColor::fromRgba(0x1AFFFFFFu);
    const QColor sidebarBadgeFill_ = QColor::fromRgba(0x26FFFFFFu);
    const QColor diskBadgeFill_ = QColor::fromRgba(0xFFFFF4E5u);
    const QColor diskMountedDot_ = QColor::fromRgba(0xFF3FBF5Fu);
    const QColor diskUnmountedDot_ = QColor::fromRgba(0xFF7D8299u);
    const QColor diskOutline_ = QColor::fromRgba(0xFF9AA3B2u);
    // Outline, body, base and light are opaque, so where drawn parts overlap the upper one fully
    // hides the lower.
    const QColor diskBody_ = QColor::fromRgba(0xFFE9ECF1u);
    const QColor diskBase_ = QColor::fromRgba(0xFF596273u);
    const QColor diskLight_ = QColor::fromRgba(0xFF5FD068u);
    // Shares its value with iconDiagnose_ but not with danger_, so a change to the general danger
    // red does not reach it.
    const QColor diskMemberFailed_ = QColor::fromRgba(0xFFD13438u);
    // Icons and marks.
    const QColor iconDeepScan_ = QColor::fromRgba(0xFFE8711Cu);
    const QColor iconImaging_ = QColor::fromRgba(0xFF5F6B85u);
    const QColor iconDiagnose_ = QColor::fromRgba(0xFFD13438u);
    const QColor placeholderIcon_ = QColor::fromRgba(0xFFC4C4C4u);
    // The same value as selectionBorder_, held separately so that either can change alone.
    const QColor warningDot_ = QColor::fromRgba(0xFFE8A33Cu);
    const QColor idleDot_ = QColor::fromRgba(0xFFC8C8C8u);
    const QColor gaugeUsed_ = QColor::fromRgba(0xFF4F9FD8u);
    // Differs from gaugeUsed_ mainly in hue: the contrast between the two is only about 1.5:1, so
    // they look close in a greyscale view.
    const QColor gaugeFilled_ = QColor::fromRgba(0xFFD64545u);
    QString font_family_ = QStringLiteral("Microsoft YaHei UI");
};

}  // namespace apps
