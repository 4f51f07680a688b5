// The Feedback global: the state of the feedback window; the application drives it.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace apps {

// Shared state between the QML window and the application. Each setter compares before it stores,
// so a notify signal means a real change and a two-way binding settles instead of looping. The
// error and result lines can also carry a function that makes their text; setting such a line
// directly drops its function, and showing it through the function keeps it for retranslate().
class Feedback : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool attachLog READ attach_log WRITE set_attach_log NOTIFY attachLogChanged)
    Q_PROPERTY(bool sending READ sending WRITE set_sending NOTIFY sendingChanged)
    Q_PROPERTY(
        QString contactEmail READ contact_email WRITE set_contact_email NOTIFY contactEmailChanged)
    Q_PROPERTY(QString sendError READ send_error WRITE set_send_error NOTIFY sendErrorChanged)
    Q_PROPERTY(
        int feedbackKind READ feedback_kind WRITE set_feedback_kind NOTIFY feedbackKindChanged)
    Q_PROPERTY(QStringList feedbackTypes READ feedback_types WRITE set_feedback_types NOTIFY
                   feedbackTypesChanged)
    Q_PROPERTY(
        QString feedbackText READ feedback_text WRITE set_feedback_text NOTIFY feedbackTextChanged)
    Q_PROPERTY(QString sendResult READ send_result WRITE set_send_result NOTIFY sendResultChanged)
    Q_PROPERTY(
        bool feedbackOpen READ feedback_open WRITE set_feedback_open NOTIFY feedbackOpenChanged)

  public:
    explicit Feedback(QObject* parent = nullptr) : QObject(parent) {}

    bool attach_log() const { return attach_log_; }
    void set_attach_log(bool value) {
        if (value != attach_log_) {
            attach_log_ = value;
            emit attachLogChanged();
        }
    }
    bool sending() const { return sending_; }
    void set_sending(bool value) {
        if (value != sending_) {
            sending_ = value;
            emit sendingChanged();
        }
    }
    QString contact_email() const { return contact_email_; }
    void set_contact_email(const QString& value) {
        if (value != contact_email_) {
            contact_email_ = value;
            emit contactEmailChanged();
        }
    }
    QString send_error() const { return send_error_; }
    void set_send_error(const QString& value) {
        // Dropped ahead of the comparison, so a plain text ends the old maker even when the words
        // are equal; otherwise the next retranslate() would bring back a line that had been
        // replaced or cleared.
        send_error_maker_ = nullptr;
        if (value != send_error_) {
            send_error_ = value;
            emit sendErrorChanged();
        }
    }
    int feedback_kind() const { return feedback_kind_; }
    void set_feedback_kind(int value) {
        if (value != feedback_kind_) {
            feedback_kind_ = value;
            emit feedbackKindChanged();
        }
    }
    QStringList feedback_types() const { return feedback_types_; }
    void set_feedback_types(const QStringList& value) {
        if (value != feedback_types_) {
            feedback_types_ = value;
            emit feedbackTypesChanged();
        }
    }
    QString feedback_text() const { return feedback_text_; }
    void set_feedback_text(const QString& value) {
        if (value != feedback_text_) {
            feedback_text_ = value;
            emit feedbackTextChanged();
        }
    }
    QString send_result() const { return send_result_; }
    void set_send_result(const QString& value) {
        // As for the error line: setting an empty result also forgets its maker, so a change of
        // language cannot make the cleared line appear again.
        send_result_maker_ = nullptr;
        if (value != send_result_) {
            send_result_ = value;
            emit sendResultChanged();
        }
    }
    bool feedback_open() const { return feedback_open_; }
    void set_feedback_open(bool value) {
        if (value != feedback_open_) {
            feedback_open_ = value;
            emit feedbackOpenChanged();
        }
    }

    // The error or thank-you line kept as what makes it: a change of language makes it again.
    void show_send_error(std::function<QString()> make) {
        // The setter clears the maker, so the new one is stored only afterwards; in the other
        // order the line would show but never be translated again. `make` must hold a function, as
        // calling an empty std::function throws.
        set_send_error(make());
        send_error_maker_ = std::move(make);
    }
    void show_send_result(std::function<QString()> make) {
        // Same order as in show_send_error: set the text first, then keep its maker.
        set_send_result(make());
        send_result_maker_ = std::move(make);
    }
    // After a change of language: the kept lines made again.
    void retranslate() {
        // Works on a copy, because the setter inside show_send_error empties the member before the
        // copy is stored back. A line set as plain text has no maker and stays as it is.
        if (auto make = send_error_maker_) show_send_error(std::move(make));
        if (auto make = send_result_maker_) show_send_result(std::move(make));
    }

  signals:
    void attachLogChanged();
    void sendingChanged();
    void contactEmailChanged();
    void sendErrorChanged();
    void feedbackKindChanged();
    void feedbackTypesChanged();
    void feedbackTextChanged();
    void sendResultChanged();
    void feedbackOpenChanged();
    // From here on the signals are requests rather than property notifications; no setter of this
    // class emits them.
    void closeFeedback();
    void copyFeedbackAddress();
    void openFeedback(const QString& kind);
    void sendFeedback();

  private:
    bool attach_log_ = true;
    bool sending_ = false;
    QString contact_email_;
    QString send_error_;
    // Independent of the list of types: replacing feedback_types_ leaves this number unchanged.
    int feedback_kind_ = 0;
    QStringList feedback_types_;
    QString feedback_text_;
    QString send_result_;
    bool feedback_open_ = false;
    // Empty while the matching line is plain text. The function is called again at each
    // retranslate(), so whatever it captures must stay valid for as long as it is kept here.
    std::function<QString()> send_error_maker_;
    std::function<QString()> send_result_maker_;
};

}  // namespace apps
