// The Palette global: the program's fixed colours (#AARRGGBB) and the window font family.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>

namespace apps {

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

  public:
    explicit Palette(QObject* parent = nullptr) : QObject(parent) {}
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
    QString font_family() const { return font_family_; }
    void set_font_family(const QString& family);

  signals:
    void fontFamilyChanged();

  private:
    const QColor accent_ = QColor::fromRgba(0xFF3567FFu);
    const QColor accentSoft_ = QColor::fromRgba(0xFFE8EEFFu);
    const QColor headerBg_ = QColor::fromRgba(0xFFF3F5F7u);
    const QColor canvas_ = QColor::fromRgba(0xFFECEEF2u);
    const QColor textMuted_ = QColor::fromRgba(0xFF8A8A8Au);
    const QColor success_ = QColor::fromRgba(0xFF0F7B0Fu);
    const QColor successSoft_ = QColor::fromRgba(0xFFDFF6DDu);
    const QColor text_ = QColor::fromRgba(0xFF1B1B1Bu);
    const QColor divider_ = QColor::fromRgba(0x14000000u);
    const QColor lightBlue_ = QColor::fromRgba(0xFF5CA2D1u);
    const QColor lightGreen_ = QColor::fromRgba(0xFF6CB85Au);
    const QColor hoverFill_ = QColor::fromRgba(0xFFF3F3F3u);
    const QColor warning_ = QColor::fromRgba(0xFFC45A00u);
    const QColor warningSoft_ = QColor::fromRgba(0xFFFFF4CEu);
    const QColor danger_ = QColor::fromRgba(0xFFC42B1Cu);
    const QColor sidebar_ = QColor::fromRgba(0xFF31344Cu);
    const QColor sidebarHeader_ = QColor::fromRgba(0xFF2A2D42u);
    const QColor sidebarHover_ = QColor::fromRgba(0xFF3B3F59u);
    const QColor white_ = QColor::fromRgba(0xFFFFFFFFu);
    const QColor sidebarSelected_ = QColor::fromRgba(0xFF4D5471u);
    const QColor sidebarTextMuted_ = QColor::fromRgba(0xFFAEB3C7u);
    const QColor textSecondary_ = QColor::fromRgba(0xFF5F5F5Fu);
    QString font_family_ = QStringLiteral("Microsoft YaHei UI");
};

}  // namespace apps
