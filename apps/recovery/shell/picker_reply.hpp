// Turns a dialog's accepted or rejected signal into one call of the picker's reply, then lets
// the dialog go.
#pragma once

#include <QObject>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <optional>
#include <string>

namespace apps {

class PickerReply : public QObject {
    Q_OBJECT

  public:
    PickerReply(QObject* dialog, const char* chosen_property,
                std::function<void(std::optional<std::string>)> reply)
        : QObject(dialog), dialog_(dialog), property_(chosen_property), reply_(std::move(reply)) {}

  public slots:
    void accept() {
        QUrl chosen = dialog_->property(property_).toUrl();
        finish(chosen.isLocalFile() ? std::optional<std::string>(chosen.toLocalFile().toStdString())
                                    : std::nullopt);
    }
    void reject() { finish(std::nullopt); }

  private:
    void finish(std::optional<std::string> answer) {
        if (reply_) std::exchange(reply_, nullptr)(std::move(answer));
        dialog_->deleteLater();
    }

    QObject* dialog_;
    const char* property_;
    std::function<void(std::optional<std::string>)> reply_;
};

}  // namespace apps
