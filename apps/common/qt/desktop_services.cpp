/*
 * Puts text on the clipboard and loads Qt's own translation for the current language. Both give up
 * quietly when no application object exists.
 */
#include "apps/common/qt/desktop_services.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

#include "apps/common/text/translation.hpp"

namespace apps {

bool copy_to_clipboard(std::string_view text) {
    if (QGuiApplication::instance() == nullptr) return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return false;
    QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    clipboard->setText(value);
    // Reads the text back, since setText reports no failure.
    return clipboard->text() == value;
}

void select_toolkit_translation() {
    if (QCoreApplication::instance() == nullptr) return;
    // Owned by the application object, so it goes with it.
    static QPointer<QTranslator> translator;
    // The QPointer turns null when the application object deletes the translator, so a later
    // application gets a new one.
    if (translator.isNull()) translator = new QTranslator(QCoreApplication::instance());
    // One translator serves every language; it is taken out first and stays out if loading fails.
    QCoreApplication::removeTranslator(translator);
    QString code = QString::fromUtf8(current_language_info().code.data(),
                                     static_cast<qsizetype>(current_language_info().code.size()));
    // Qt's file names use underscores: "zh-CN" would give "qtbase_zh_CN".
    code.replace('-', '_');
    QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // A code the toolkit has no translation for leaves its own (untranslated) texts.
    if (translator->load(QStringLiteral("qtbase_") + code, folder))
        QCoreApplication::installTranslator(translator);
}

}  // namespace apps
