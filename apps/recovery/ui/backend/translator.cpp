/*
 * Holds the language state and forwards each text lookup to a handler installed from outside. The
 * setters store first and signal afterwards, so a binding that re-evaluates at once sees the new
 * state. A language change or a new handler raises the revision, which makes the texts bound to it
 * look themselves up again. install_common_translation supplies all three handlers.
 */
#include "apps/recovery/ui/backend/translator.hpp"

#include <string>
#include <vector>

#include "apps/common/text/translation.hpp"

namespace apps {

// Records the choice only: language_ and the revision stay as they are, so texts do not change
// until set_language is called.
void Translator::set_language_choice(int choice) {
    if (choice == language_choice_) return;
    language_choice_ = choice;
    emit languageChoiceChanged();
}

void Translator::set_language_choices(const QStringList& choices) {
    if (choices == language_choices_) return;
    language_choices_ = choices;
    emit languageChoicesChanged();
}

void Translator::set_language(int language) {
    // Setting the same value again still re-translates: the application counts up anyway.
    language_ = language;
    emit languageChanged();
    bump_revision();
}

void Translator::bump_revision() {
    ++revision_;
    emit revisionChanged();
}

void Translator::set_translate_plain(PlainHandler handler) {
    plain_ = std::move(handler);
    bump_revision();
}

void Translator::set_translate_arg(ArgHandler handler) {
    arg_ = std::move(handler);
    bump_revision();
}

void Translator::set_translate_args(ArgsHandler handler) {
    args_ = std::move(handler);
    bump_revision();
}

// The revision argument is unnamed because it serves only as a dependency for the QML binding; the
// handler receives language_ in its place.
QString Translator::translateText(const QString& source, int) const {
    return plain_ ? plain_(source, language_) : QString();
}

QString Translator::translateTextArg(const QString& source, const QString& arg, int) const {
    return arg_ ? arg_(source, arg, language_) : QString();
}

QString Translator::translateArgs(const QString& source, const QString& first,
                                  const QString& second, int) const {
    return args_ ? args_(source, first, second, language_) : QString();
}

namespace {

QString fill(const QString& source, std::vector<std::string> args) {
    // The temporary key lives until the whole expression ends, so a view into it from tr still
    // holds while the placeholders are filled.
    return QString::fromStdString(fill_placeholders(tr(source.toStdString()), args));
}

}  // namespace

void install_common_translation(Translator& translator) {
    translator.set_translate_plain([](const QString& source, int) {
        // The source is the key: the view can point into it, so it must outlive the view.
        const std::string key = source.toStdString();
        std::string_view text = tr(key);
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    });
    translator.set_translate_arg([](const QString& source, const QString& arg, int) {
        return fill(source, {arg.toStdString()});
    });
    translator.set_translate_args(
        [](const QString& source, const QString& first, const QString& second, int) {
            return fill(source, {first.toStdString(), second.toStdString()});
        });
}

}  // namespace apps
