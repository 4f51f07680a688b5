/*
 * Connects the window's signals to the code that stores settings, opens folders and pages, erases
 * data and handles an offered update. The handlers work directly on the window, except that help
 * goes out as a command over the link and the erasure runs on a helper thread that is handed only
 * the post function. The window's own properties carry the state between clicks: the running flag
 * of the erasure and the version of the update on offer.
 */
#include "apps/recovery/shell/settings_actions.hpp"

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/desktop/settings.hpp"
#include "apps/common/desktop/shell_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/common/web/product_info.hpp"
#include "apps/common/web/telemetry.hpp"
#include "apps/common/web/update_check.hpp"
#include "apps/recovery/shell/bounded_thread.hpp"
#include "apps/recovery/shell/helper_requests.hpp"
#include "apps/recovery/ui/backend/main_window.hpp"
#include "apps/recovery/ui/backend/translator.hpp"
#include "apps/recovery/worker/worker.hpp"

namespace apps {

namespace {

// A switch whose setting could not be stored goes back, and the window says why.
void store_switch(MainWindow& window, const QString& id, bool on) {
    // Starts as true so that an id not listed here counts as stored and leaves the window alone.
    bool stored = true;
    if (id == QStringLiteral("telemetry"))
        stored = set_telemetry(on);
    else if (id == QStringLiteral("check-updates"))
        stored = save_setting_dword(kCheckUpdatesSetting, on);
    else if (id == QStringLiteral("beta"))
        stored = save_setting_dword(kBetaSetting, on);
    if (stored) return;
    // The switch has already moved to the new value, so the old one is its opposite: a failed
    // switch to true is set back to false.
    if (id == QStringLiteral("telemetry")) window.set_telemetry(!on);
    if (id == QStringLiteral("check-updates")) window.set_check_updates(!on);
    if (id == QStringLiteral("beta")) window.set_beta(!on);
    // Emptied before the message is shown, so that an action set for an earlier error does not
    // stay with this one.
    window.set_error_action({});
    window.show_error_text([] { return ui_tr("设置没能保存。"); });
}

}  // namespace

// The handlers keep copies of link and post but only a reference to threads, which must therefore
// outlive the window's last signal.
void connect_settings_actions(MainWindow& window, Translator& translator, std::shared_ptr<const CommandLink> link,
                              HelperThreads& threads, PostUpdate post) {
    MainWindow* w = &window;
    // The window is also the context object of the connection, so Qt drops the handler when the
    // window is destroyed and the raw pointer is not used after that.
    QObject::connect(&translator, &Translator::languageChanged, w, [w] { w->retranslate(); });
    QObject::connect(w, &MainWindow::settingToggled, w,
                     [w](const QString& id, bool on) { store_switch(*w, id, on); });
    QObject::connect(w, &MainWindow::settingAction, w, [w, link, &threads, post](const QString& id) {
        if (id == QStringLiteral("help")) {
            link->send(command::Help{});
        } else if (id == QStringLiteral("logs")) {
            if (auto folder = app_data_dir()) (void)open_folder(*folder);
        } else if (id == QStringLiteral("forget")) {
            // One erase at a time: its answer clears the flag.
            if (w->forget_running()) return;
            // Set before the thread starts, so a second click already finds it.
            w->set_forget_running(true);
            threads.start([post] { erase_my_data_now(post); });
        } else if (id == QStringLiteral("privacy")) {
            shell_open(privacy_policy_url());
        }
    });
    QObject::connect(w, &MainWindow::welcomeDone, w, [w] {
        save_setting_dword(kWelcomeShownSetting, true);
        bool on = w->welcome_telemetry();
        // If the choice could not be stored, the switch shows the setting really in force, not the
        // one picked in the welcome window.
        if (!set_telemetry(on)) on = telemetry_enabled();
        w->set_telemetry(on);
        w->set_welcome_open(false);
    });
    QObject::connect(w, &MainWindow::downloadUpdate, w, [w] {
        start_update_download(w->update_version().toStdString(), w->update_link().toStdString());
        // Cleared last, since the download call still reads the version.
        w->set_update_version({});
    });
    QObject::connect(w, &MainWindow::updateLater, w, [w] {
        postpone_update(kRecoveryAppKey, w->update_version().toStdString());
        w->set_update_version({});
    });
}

}  // namespace apps
