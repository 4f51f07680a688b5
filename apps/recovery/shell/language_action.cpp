/*
 * Applies a language picked from the list: saves it, changes the font and the toolkit's
 * translation, refills the list, then lets the interface and the caller's `after` follow.
 */
#include "apps/recovery/shell/language_action.hpp"

#include <QFont>
#include <QGuiApplication>

#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/qt/desktop_services.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"

namespace apps {

void apply_language_font(UiGlobals& globals) {
    std::string_view family = current_language_info().ui_font;
    // The length is passed because a string_view need not end in a null character.
    globals.palette.set_font_family(
        QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size())));
    QFont font(globals.palette.font_family());
    font.setPixelSize(14);
    QGuiApplication::setFont(font);
    select_toolkit_translation();
}

void connect_language_choice(UiGlobals& globals, std::function<void()> after) {
    QObject::connect(&globals.translator, &Translator::languageChosen, &globals.translator,
                     [&globals, after = std::move(after)](int row) {
                         if (row < 0) return;
                         // Saved first, because the later steps read back the current language and
                         // the stored setting.
                         save_language(static_cast<std::size_t>(row));
                         apply_language_font(globals);
                         QStringList choices;
                         for (const std::string& name : language_choices())
                             choices << QString::fromStdString(name);
                         Translator& translator = globals.translator;
                         translator.set_language_choices(choices);
                         translator.set_language_choice(static_cast<int>(read_language_setting()));
                         // The number serves as a change counter: raising it by one makes each
                         // choice a new value, even when the same row is picked again.
                         translator.set_language(translator.language() + 1);
                         after();
                     });
}

}  // namespace apps
