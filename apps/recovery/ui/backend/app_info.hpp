// The AppInfo global: the program version and the system's file icons.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <functional>

namespace apps {

class AppInfo : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appVersion READ app_version WRITE set_app_version NOTIFY appVersionChanged)
    // Changes whenever a file-icon handler is installed, so icon bindings reload.
    Q_PROPERTY(int fileIconRevision READ file_icon_revision NOTIFY fileIconRevisionChanged)

  public:
    using FileIconHandler = std::function<QImage(const QString& name, bool is_directory)>;

    explicit AppInfo(QObject* parent = nullptr) : QObject(parent) {}
    QString app_version() const { return app_version_; }
    void set_app_version(const QString& version);
    int file_icon_revision() const { return file_icon_revision_; }

    void set_file_icon(FileIconHandler handler);
    // The empty image without a handler. Safe from the image loading threads once set.
    QImage file_icon(const QString& name, bool is_directory) const;

  signals:
    void appVersionChanged();
    void fileIconRevisionChanged();

  private:
    QString app_version_;
    int file_icon_revision_ = 0;
    FileIconHandler file_icon_;
};

// The file-icon handler over the common type icons.
void install_common_file_icons(AppInfo& app_info);

}  // namespace apps
