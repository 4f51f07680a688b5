// The window's callbacks that the shell handles itself: settings switches and buttons, the
// welcome window, the update banner, the language list and the feedback form, with the web
// requests going to a local server and their outcomes posted back to the window.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QQmlEngine>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/desktop/desktop_registry.hpp"
#include "apps/common/desktop/settings.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/common/web/feedback.hpp"
#include "apps/common/web/tests/web_test_support.hpp"
#include "apps/common/web/update_check.hpp"
#include "apps/recovery/shell/bounded_thread.hpp"
#include "apps/recovery/shell/feedback_actions.hpp"
#include "apps/recovery/shell/helper_requests.hpp"
#include "apps/recovery/shell/language_action.hpp"
#include "apps/recovery/shell/settings_actions.hpp"
#include "apps/recovery/shell/ui_updates.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"
#include "test_app.hpp"

namespace apps {
namespace {

using testing::settle;
using testing::TestRequest;

// Fixture that wires the settings and feedback handlers to a bare window and form, without QML.
// Signals are raised directly, helper threads talk to the local server, and their outcomes come
// back through the poster, so tests wait with settle for anything a thread produces.
class DirectActions : public testing::WebTest {
  protected:
    DirectActions() {
        testing::test_app();
        auto ends = CommandChannel::open();
        link_ = std::make_shared<CommandLink>(ends.first);
        receiver_.emplace(std::move(ends.second));
        poster_ = std::make_unique<UiPoster>(window_);
        PostUpdate post = update_poster(poster_->handle(), feedback_);
        connect_settings_actions(window_, translator_, link_, threads_, post);
        connect_feedback_actions(feedback_, translator_, threads_, post);
        // Both answers are read from the fixture when a request arrives, so a test can change them
        // between two presses.
        server_->set_handler([this](const TestRequest& request) {
            if (request.path == "/api/app/feedback") return testing::reply(200, ticket_answer_);
            return testing::reply(forget_status_, forget_status_ == 200 ? "{}" : "");
        });
    }
    // Helper threads post their outcomes through the poster, so they are waited for before it is
    // shut down.
    ~DirectActions() override {
        threads_.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        poster_->shut_down();
    }
    // The next command sent, if one is waiting.
    std::optional<WorkerCommand> sent() {
        // Closing the link drops the last sender, so receive returns nothing on an empty queue
        // instead of waiting. Commands already queued still come out, but none can be sent after
        // the first call, so tests use this last.
        link_->close();
        return receiver_->receive();
    }

    MainWindow window_;
    Feedback feedback_;
    Translator translator_;
    std::unique_ptr<UiPoster> poster_;
    HelperThreads threads_;
    std::shared_ptr<CommandLink> link_;
    std::optional<CommandChannel::Receiver> receiver_;
    std::string ticket_answer_ = R"({"ticket":"T-17"})";
    std::uint32_t forget_status_ = 200;
};

TEST_F(DirectActions, SwitchesStoreTheirSettingAndAFailedWriteGoesBack) {
    emit window_.settingToggled(QStringLiteral("beta"), true);
    emit window_.settingToggled(QStringLiteral("check-updates"), false);
    // An unknown name must store nothing; the telemetry setting, not touched so far, is still
    // absent below.
    emit window_.settingToggled(QStringLiteral("no-such-switch"), true);
    EXPECT_EQ(read_setting_dword(kBetaSetting), 1u);
    EXPECT_EQ(read_setting_dword(kCheckUpdatesSetting), 0u);
    EXPECT_EQ(read_setting_dword(kTelemetrySetting), std::nullopt);
    // The handler stores only; the switches set the window's properties themselves.
    EXPECT_FALSE(window_.beta());
    EXPECT_TRUE(window_.error_text().isEmpty());

    // A store that cannot be written: the registry's lock is not a file.
    std::filesystem::path lock = host_.path() / "registry" / ".lock";
    // A non-empty directory takes the lock's place, so it can neither be opened for writing nor
    // removed like a file.
    std::filesystem::remove(lock);
    std::filesystem::create_directories(lock / "x");
    // Stands in for the switch, which has already changed the property when the handler runs; the
    // failed write must turn it back to false.
    window_.set_telemetry(true);
    emit window_.settingToggled(QStringLiteral("telemetry"), true);
    EXPECT_FALSE(window_.telemetry());
    EXPECT_EQ(window_.error_text(), QStringLiteral("设置没能保存。"));

    // Another language chosen while the line shows: the line is made again in it.
    LanguageGuard guard;
    current_language = static_cast<unsigned>(*language_index_for_code("de"));
    // The translator's number is a change counter, not a table index. current_language picks the
    // texts, and raising the counter tells listeners to make theirs again.
    translator_.set_language(translator_.language() + 1);
    EXPECT_EQ(window_.error_text().toStdString(), tr("设置没能保存。"));
    // Comparing with tr alone would also pass if the text had no translation, so the line must
    // differ from its source as well.
    EXPECT_NE(window_.error_text().toStdString(), "设置没能保存。");
}

TEST_F(DirectActions, WelcomeDoneStoresTheOptInAndClosesTheWelcome) {
    window_.set_welcome_open(true);
    // The welcome window has its own opt-in property; finishing copies it to both the stored
    // setting and the telemetry switch.
    window_.set_welcome_telemetry(true);
    emit window_.welcomeDone();
    EXPECT_EQ(read_setting_dword(kWelcomeShownSetting), 1u);
    EXPECT_EQ(read_setting_dword(kTelemetrySetting), 1u);
    EXPECT_TRUE(window_.telemetry());
    EXPECT_FALSE(window_.welcome_open());
}

TEST_F(DirectActions, PuttingAnUpdateOffForTodayHidesTheBanner) {
    window_.set_update_version(QStringLiteral("27.1.50"));
    window_.set_update_link(QStringLiteral("https://localhost/x.exe"));
    emit window_.updateLater();
    EXPECT_TRUE(window_.update_version().isEmpty());
    // The version is stored together with the local day, joined by "@", so the delay belongs to
    // this version and this day.
    EXPECT_EQ(reg_get_string(kUpdatesKey, "tidewell.later"),
              "27.1.50@" + std::to_string(local_day_number()));
    // updateLater emptied the version, so it is set again to see that starting the download hides
    // the banner too.
    window_.set_update_version(QStringLiteral("27.1.51"));
    emit window_.downloadUpdate();
    EXPECT_TRUE(window_.update_version().isEmpty());
}

TEST_F(DirectActions, SettingButtons) {
    // "logs" opens the application's own data folder in the file manager (a recording stand-in).
    std::filesystem::path bin = host_.path() / "bin";
    std::filesystem::create_directories(bin);
    // The script writes its arguments to a temporary file and then renames it, so the wait below
    // never sees a half-written list.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\"\n"
                                       "mv \"$0.tmp\" \"$0.calls\"\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // PATH is changed only around the signal, so the handler has to start the program before it
    // returns.
    std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    emit window_.settingAction(QStringLiteral("logs"));
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(settle([&] { return std::filesystem::exists(bin / "xdg-open.calls"); }));
    EXPECT_EQ(testing::read_text_file(bin / "xdg-open.calls"),
              "file://" + app_data_dir()->string() + "\n");

    // "forget" erases on a thread of its own and reopens the settings with the outcome; a
    // second press while it runs starts nothing.
    emit window_.settingAction(QStringLiteral("forget"));
    // The running flag is set before the signal returns; that is what makes the second press find
    // it and do nothing.
    EXPECT_TRUE(window_.forget_running());
    emit window_.settingAction(QStringLiteral("forget"));
    ASSERT_TRUE(settle([&] { return window_.settings_open(); }));
    EXPECT_FALSE(window_.forget_running());
    // Two presses but one request: the second was dropped, not queued for later.
    EXPECT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(window_.forget_result(), QString::fromStdString(erase_done_text()));
    // Closed again so that the next wait ends on the second outcome and not on the window left
    // open by the first.
    window_.set_settings_open(false);
    forget_status_ = 503;
    emit window_.settingAction(QStringLiteral("forget"));
    ASSERT_TRUE(settle([&] { return window_.settings_open(); }));
    // Only the fixed start is compared, since the reason for the failure follows it.
    EXPECT_TRUE(window_.forget_result().startsWith(QStringLiteral("没能删除：")))
        << window_.forget_result().toStdString();
    EXPECT_EQ(server_->requests().size(), 2u);

    // An unknown row must send no command: Help is the first one received below, and nothing comes
    // after it.
    emit window_.settingAction(QStringLiteral("no-such-row"));
    emit window_.settingAction(QStringLiteral("help"));
    std::optional<WorkerCommand> command = sent();
    ASSERT_TRUE(command);
    EXPECT_TRUE(std::holds_alternative<command::Help>(*command));
    EXPECT_FALSE(sent());
}

// The erase's answer shown in the settings, then another language chosen: the line is made again
// in it, the refusal with the service's reason too.
TEST_F(DirectActions, TheEraseAnswerFollowsAChangeOfLanguage) {
    LanguageGuard guard;
    for (const std::uint32_t status : {200u, 503u}) {
        // Each round starts in the first language of the table, so the line kept for comparison is
        // the Chinese one.
        current_language = 0;
        forget_status_ = status;
        window_.set_settings_open(false);
        emit window_.settingAction(QStringLiteral("forget"));
        // Waits for both properties, so the line is read only after the erase has completely
        // ended.
        ASSERT_TRUE(settle([&] { return window_.settings_open() && !window_.forget_running(); }));
        const QString chinese = window_.forget_result();
        for (const char* code : {"de", "ru"}) {
            current_language = static_cast<unsigned>(*language_index_for_code(code));
            translator_.set_language(translator_.language() + 1);
            const QString shown = window_.forget_result();
            // Looks for characters from U+4E00 to U+9FFF, the main block of Chinese ideographs.
            // This catches a refusal whose first part was translated while its reason stayed
            // Chinese.
            const bool han = std::ranges::any_of(shown, [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
            EXPECT_FALSE(han || shown.isEmpty() || shown == chinese) << status << " " << code << ": " << shown.toStdString();
            // Only the success line has a text to compare with in full; the refusal is checked by
            // the conditions above.
            if (status == 200) {
                EXPECT_EQ(shown.toStdString(), erase_done_text()) << code;
            }
        }
    }
}

TEST_F(DirectActions, FeedbackFormOpensPerKindAndSendsOnce) {
    emit feedback_.openFeedback(QStringLiteral("suggestion"));
    EXPECT_TRUE(feedback_.feedback_open());
    EXPECT_EQ(feedback_.feedback_kind(), 1);
    EXPECT_FALSE(feedback_.attach_log());
    EXPECT_EQ(feedback_.feedback_types().size(), 4);
    // Leaves old text in the form, so the next opening has something to clear.
    feedback_.set_feedback_text(QStringLiteral("旧的"));
    // An unknown kind falls back to row 0, the problem report, which attaches the log by default;
    // a suggestion does not.
    emit feedback_.openFeedback(QStringLiteral("no-such-kind"));
    EXPECT_EQ(feedback_.feedback_kind(), 0);
    EXPECT_TRUE(feedback_.attach_log());
    EXPECT_TRUE(feedback_.feedback_text().isEmpty());

    emit feedback_.copyFeedbackAddress();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("support@kestrelvane.com"));
    EXPECT_EQ(feedback_.send_result(), QStringLiteral("已复制反馈邮箱：support@kestrelvane.com"));

    // A row past the table sends "bug"; a second send while the first runs is ignored.
    feedback_.set_feedback_kind(7);
    feedback_.set_feedback_text(QStringLiteral("扫描卡住了"));
    emit feedback_.sendFeedback();
    EXPECT_TRUE(feedback_.sending());
    // Starting a send clears the line left by copying the address, so an old notice cannot pass
    // for the outcome of this send.
    EXPECT_TRUE(feedback_.send_result().isEmpty());
    emit feedback_.sendFeedback();
    ASSERT_TRUE(settle([&] { return !feedback_.sending(); }));
    EXPECT_EQ(feedback_.send_result(), QStringLiteral("已收到你的反馈（单号：T-17），感谢支持！"));
    auto requests = server_->requests();
    // One request after two signals shows that the second send was dropped while the first was
    // running.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find(R"("kind":"bug","message":"扫描卡住了")"), std::string::npos);
    // The log was attached when the form opened as a problem report, and changing the row by
    // property left that choice alone.
    EXPECT_NE(requests[0].body.find(R"("diagnostics":)"), std::string::npos);

    emit feedback_.closeFeedback();
    EXPECT_FALSE(feedback_.feedback_open());
}

// The start's update check, on its helper thread, shows an offer as the update banner.
TEST_F(DirectActions, UpdateCheckOffersTheUpdateThroughTheBanner) {
    set_hklm_text("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", "19045");
    std::string url = server_->base() + "/files/Kestrelvane-27.1.50.exe";
    std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    // The signature covers edition, channel, version, hash and file name joined by "|". These must
    // equal the manifest's fields below, so a change to one has to be made in both places.
    std::string sig =
        signing_key_.sign_base64("tidewell|release|27.1.50|" + sha + "|Kestrelvane-27.1.50.exe");
    std::string manifest = R"({"edition":"tidewell","channel":"release","full_version":"27.1.50",)"
                           R"("url":")" +
                           url +
                           R"(","file_name":"Kestrelvane-27.1.50.exe",)"
                           R"("sha256":")" +
                           sha + R"(","sig":")" + sig + R"(","notes":""})";
    // Only the manifest is served and any other path gets 404, so the banner has to appear without
    // the installer being fetched.
    server_->set_handler([manifest](const TestRequest& request) {
        return request.path.ends_with("/latest.json") ? testing::reply(200, manifest)
                                                      : testing::reply(404, "");
    });
    PostUpdate post = update_poster(poster_->handle(), feedback_);
    // The thread holds its own copy of the post function, and the banner changes only once the
    // posted update runs here, hence the wait.
    threads_.start([post] { check_for_update_now(post); });
    ASSERT_TRUE(settle([&] { return !window_.update_version().isEmpty(); }));
    EXPECT_EQ(window_.update_version(), QStringLiteral("27.1.50"));
    EXPECT_EQ(window_.update_link().toStdString(), url);
}

TEST(LanguageChoice, EachChoiceSwitchesTheLanguageOnceAndTellsTheWorker) {
    testing::test_app();
    qvwin::testing::TempHostRoot host;
    LanguageGuard guard;
    QQmlEngine engine;
    UiGlobals& globals = attach_ui_globals(engine);
    int refreshes = 0;
    // The callback takes the worker's place; counting its calls shows how often a choice was
    // passed on.
    connect_language_choice(globals, [&refreshes] { ++refreshes; });

    // Entry 0 of the list is "follow the system", so entry n stands for kLanguages[n - 1]: choice
    // 4 gives index 3.
    emit globals.translator.languageChosen(4);  // the fourth language of the table
    EXPECT_EQ(current_language.load(), 3u);
    EXPECT_EQ(read_setting_text(kLanguageSetting), std::string(kLanguages[3].code));
    // Counts the switches made so far and is not the chosen index, which language_choice holds.
    EXPECT_EQ(globals.translator.language(), 1);
    EXPECT_EQ(globals.translator.language_choice(), 4);
    EXPECT_EQ(globals.palette.font_family().toStdString(), kLanguages[3].ui_font);
    // The list is itself translated, so its first entry must already be in the language just
    // chosen.
    EXPECT_EQ(globals.translator.language_choices().first().toStdString(), tr("跟随系统"));
    emit globals.translator.languageChosen(0);
    // A negative choice is ignored: the setting stays "auto", and the counter and the refreshes
    // both stay at 2, one for each valid choice.
    emit globals.translator.languageChosen(-1);
    EXPECT_EQ(read_setting_text(kLanguageSetting), "auto");
    EXPECT_EQ(globals.translator.language(), 2);
    EXPECT_EQ(refreshes, 2);
}

}  // namespace
}  // namespace apps
