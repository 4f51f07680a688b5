// The Translator global: the language revision and the translate callbacks every page text
// binds to. A binding passes `revision` so it re-evaluates on a language change and when a
// handler is installed.
#pragma once

#include <QObject>
#include <QStringList>
#include <functional>

namespace apps {

class Translator : public QObject {
    Q_OBJECT
    Q_PROPERTY(int languageChoice READ language_choice WRITE set_language_choice NOTIFY
                   languageChoiceChanged)
    Q_PROPERTY(QStringList languageChoices READ language_choices WRITE set_language_choices NOTIFY
                   languageChoicesChanged)
    Q_PROPERTY(int language READ language WRITE set_language NOTIFY languageChanged)
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)

  public:
    using PlainHandler = std::function<QString(const QString& source, int revision)>;
    using ArgHandler =
        std::function<QString(const QString& source, const QString& arg, int revision)>;
    using ArgsHandler = std::function<QString(const QString& source, const QString& first,
                                              const QString& second, int revision)>;

    explicit Translator(QObject* parent = nullptr) : QObject(parent) {}

    int language_choice() const { return language_choice_; }
    void set_language_choice(int choice);
    QStringList language_choices() const { return language_choices_; }
    void set_language_choices(const QStringList& choices);
    int language() const { return language_; }
    void set_language(int language);
    // Changes with `language` and with every handler installed.
    int revision() const { return revision_; }

    void set_translate_plain(PlainHandler handler);
    void set_translate_arg(ArgHandler handler);
    void set_translate_args(ArgsHandler handler);

    // Without a handler these give the empty text.
    Q_INVOKABLE QString translateText(const QString& source, int revision) const;
    Q_INVOKABLE QString translateTextArg(const QString& source, const QString& arg,
                                         int revision) const;
    Q_INVOKABLE QString translateArgs(const QString& source, const QString& first,
                                      const QString& second, int revision) const;

  signals:
    void languageChoiceChanged();
    void languageChoicesChanged();
    void languageChanged();
    void revisionChanged();
    void languageChosen(int choice);

  private:
    void bump_revision();

    int language_choice_ = 0;
    QStringList language_choices_;
    int language_ = 0;
    int revision_ = 0;
    PlainHandler plain_;
    ArgHandler arg_;
    ArgsHandler args_;
};

// The translate handlers over the common lookup in the current language.
void install_common_translation(Translator& translator);

}  // namespace apps
