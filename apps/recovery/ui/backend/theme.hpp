// The Theme global: the four members of the toolkit style the program's own components read,
// following the system's light or dark scheme.
#pragma once

#include <QColor>
#include <QObject>

namespace apps {

class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark WRITE set_dark NOTIFY darkChanged)
    Q_PROPERTY(QColor foreground READ foreground NOTIFY darkChanged)
    Q_PROPERTY(QColor accentFill READ accent_fill NOTIFY darkChanged)
    Q_PROPERTY(QColor controlBorderTop READ control_border_top NOTIFY darkChanged)
    Q_PROPERTY(QColor controlBorderBottom READ control_border_bottom NOTIFY darkChanged)

  public:
    explicit Theme(QObject* parent = nullptr);
    bool dark() const { return dark_; }
    void set_dark(bool dark);
    QColor foreground() const;
    QColor accent_fill() const;
    QColor control_border_top() const;
    QColor control_border_bottom() const;

  signals:
    void darkChanged();

  private:
    bool dark_ = false;
};

}  // namespace apps
