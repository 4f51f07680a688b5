// The feedback window as the user drives it: opened from the settings window's problem row,
// filled in through its fields, sent to the local HTTPS server; what arrived there, the log
// bundle without the user's name, and the form's thank-you state.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <filesystem>
#include <fstream>
#include <memory>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/language_choice.hpp"
#include "apps/common/tests/language_guard.hpp"
#include "apps/common/web/tests/web_test_support.hpp"
#include "apps/recovery/shell/bounded_thread.hpp"
#include "apps/recovery/shell/feedback_actions.hpp"
#include "apps/recovery/shell/ui_poster.hpp"
#include "apps/recovery/shell/ui_updates.hpp"
#include "apps/recovery/shell/window_setup.hpp"
#include "apps/recovery/ui/backend/ui_globals.hpp"
#include "test_app.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace apps {
namespace {

using testing::settle;
using testing::TestRequest;

class FeedbackWindow : public testing::WebTest {
  protected:
    FeedbackWindow() {
#if defined(__SANITIZE_ADDRESS__)
        // The scene graph of a shown window keeps a few allocations past its end.
        __lsan_disable();
#endif
        testing::test_app();
        home_ = host_.path() / "home" / "alice";
        std::filesystem::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        engine_ = std::make_unique<QQmlEngine>();
        globals_ = &attach_ui_globals(*engine_);
        set_up_globals(*globals_);
        QString error;
        window_.reset(create_window(*engine_, error));
        EXPECT_TRUE(window_) << error.toStdString();
        window_->resize(1240, 1100);
        window_->show();
        poster_ = std::make_unique<UiPoster>(globals_->main_window);
        connect_feedback_actions(globals_->feedback, globals_->translator, threads_,
                                 update_poster(poster_->handle(), globals_->feedback));
        server_->set_handler([](const TestRequest&) { return testing::reply(200, R"({"ticket":"K-42"})"); });
    }
    ~FeedbackWindow() override {
        threads_.join_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        poster_->shut_down();
        window_.reset();
        engine_.reset();
        ::unsetenv("HOME");
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    QQuickItem* item(const char* name, QQuickItem* under = nullptr) {
        QQuickItem* found = nullptr;
        QObject* root = under ? static_cast<QObject*>(under) : window_.get();
        settle([&] {
            found = root->findChild<QQuickItem*>(QString::fromUtf8(name));
            return found != nullptr;
        });
        return found;
    }
    void click(QQuickItem* button) { QMetaObject::invokeMethod(button, "clicked"); }
    // Every name in the accessibility tree below `node`.
    static QStringList accessible_names(QAccessibleInterface* node) {
        QStringList names;
        if (node == nullptr) return names;
        names << node->text(QAccessible::Name);
        for (int i = 0; i < node->childCount(); ++i) names << accessible_names(node->child(i));
        return names;
    }
    // Types into the item as the keyboard does.
    void type(QQuickItem* field, const QString& text) {
        field->forceActiveFocus();
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
        QCoreApplication::sendEvent(window_.get(), &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, text);
        QCoreApplication::sendEvent(window_.get(), &release);
    }

    std::filesystem::path home_;
    std::unique_ptr<QQmlEngine> engine_;
    UiGlobals* globals_ = nullptr;
    std::unique_ptr<QQuickWindow> window_;
    std::unique_ptr<UiPoster> poster_;
    HelperThreads threads_;
};

TEST_F(FeedbackWindow, AProblemReportFromTheSettingsWindowArrivesWithItsFieldsAndLog) {
    ASSERT_TRUE(window_);
    append_log("opened " + (home_ / "Pictures" / "card.img").string());
    Feedback& feedback = globals_->feedback;
    globals_->main_window.set_settings_open(true);
    QQuickItem* bug = item("bug");
    ASSERT_TRUE(bug);
    click(item("button", bug));
    ASSERT_TRUE(settle([&] { return feedback.feedback_open(); }));
    EXPECT_TRUE(globals_->main_window.settings_open());  // beneath the feedback window
    EXPECT_TRUE(feedback.attach_log());

    // The settings window beneath has items of these names too.
    QQuickItem* form = item("feedbackForm");
    ASSERT_TRUE(form);
    type(item("email", form), QStringLiteral("me@example.org"));
    type(item("description", form), QStringLiteral("扫描到 37% 时卡住了"));
    EXPECT_EQ(feedback.contact_email(), QStringLiteral("me@example.org"));
    EXPECT_EQ(feedback.feedback_text(), QStringLiteral("扫描到 37% 时卡住了"));
    QQuickItem* send = item("send", form);
    ASSERT_TRUE(send);
    ASSERT_TRUE(send->isEnabled());
    click(send);
    EXPECT_TRUE(feedback.sending());
    EXPECT_FALSE(item("close", form)->isEnabled());  // the form is locked while it sends
    ASSERT_TRUE(settle([&] { return !feedback.sending(); }));

    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/app/feedback");
    const std::string& body = requests[0].body;
    EXPECT_NE(body.find(R"("kind":"bug","message":"扫描到 37% 时卡住了","email":"me@example.org")"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(R"("diagnostics":)"), std::string::npos);
    EXPECT_NE(body.find("<user>"), std::string::npos);
    EXPECT_EQ(body.find("alice"), std::string::npos);

    // The thank-you state: the notice line, "完成" and no send button.
    EXPECT_EQ(feedback.send_result(), QStringLiteral("已收到你的反馈（单号：K-42），感谢支持！"));
    EXPECT_TRUE(settle([&] { return !send->isVisible(); }));
    // A screen reader no longer finds the hidden send button, and its action sends nothing.
    EXPECT_FALSE(accessible_names(QAccessible::queryAccessibleInterface(window_.get()))
                     .contains(QStringLiteral("发送反馈")));
    QAccessibleInterface* send_access = QAccessible::queryAccessibleInterface(send);
    ASSERT_TRUE(send_access != nullptr && send_access->actionInterface() != nullptr);
    send_access->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle([&] { return feedback.sending(); }, std::chrono::milliseconds(500));
    EXPECT_FALSE(feedback.sending());
    EXPECT_EQ(server_->requests().size(), 1u) << "the hidden send button sent the report again";
    click(item("close", form));
    EXPECT_FALSE(feedback.feedback_open());
}

// A server that never answers: the form unlocks when the web client gives up.
TEST_F(FeedbackWindow, ASendThatNeverAnswersUnlocksTheForm) {
    ASSERT_TRUE(window_);
    break_transport(Transport::TimeOut);
    server_->set_handler([](const TestRequest&) {
        testing::TestResponse response = testing::reply(200, "{}");
        response.delay = std::chrono::seconds(20);
        return response;
    });
    Feedback& feedback = globals_->feedback;
    emit feedback.openFeedback(QStringLiteral("suggestion"));
    type(item("description"), QStringLiteral("x"));
    click(item("send"));
    ASSERT_TRUE(feedback.sending());
    ASSERT_TRUE(settle([&] { return !feedback.sending(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(feedback.send_error().isEmpty());
    // The form's own buttons: the window's close button waits under the feedback window.
    QQuickItem* form = item("feedbackForm");
    EXPECT_TRUE(item("close", form)->isEnabled());
    EXPECT_TRUE(item("send", form)->isEnabled());
}


// The form open while the language changes: its type list and the line of a send the server
// refused are made again in the new language, and stay so when the form is opened again.
TEST_F(FeedbackWindow, TheFormFollowsAChangeOfLanguage) {
    ASSERT_TRUE(window_);
    LanguageGuard guard;
    server_->set_handler([](const TestRequest&) {
        return testing::reply(429, R"({"error":"rate_limited"})");
    });
    Feedback& feedback = globals_->feedback;
    emit feedback.openFeedback(QStringLiteral("bug"));
    QQuickItem* form = item("feedbackForm");
    ASSERT_TRUE(form);
    QQuickItem* kind = item("kind", form);
    ASSERT_TRUE(kind);
    type(item("description", form), QStringLiteral("xy"));
    click(item("send", form));
    ASSERT_TRUE(settle([&] { return !feedback.sending(); }, std::chrono::seconds(30)));
    ASSERT_EQ(feedback.send_error(), QStringLiteral("操作太频繁，请过几分钟再试。"));
    ASSERT_EQ(kind->property("displayText").toString(), QStringLiteral("遇到问题"));

    current_language = static_cast<unsigned>(language_index_for_code("en").value());
    globals_->translator.set_language(globals_->translator.language() + 1);
    EXPECT_TRUE(settle([&] { return kind->property("displayText").toString() == QStringLiteral("Report a problem"); }))
        << kind->property("displayText").toString().toStdString();
    EXPECT_EQ(feedback.send_error(), QStringLiteral("Too many requests. Please try again in a few minutes."));

    click(item("close", form));
    ASSERT_TRUE(settle([&] { return !feedback.feedback_open(); }));
    emit feedback.openFeedback(QStringLiteral("bug"));
    // The closed form's items may linger a moment beside the new one's.
    const auto shown_kind = [&] {
        for (QQuickItem* box : window_->findChildren<QQuickItem*>(QStringLiteral("kind")))
            if (box->isVisible()) return box->property("displayText").toString();
        return QString();
    };
    EXPECT_TRUE(settle([&] { return shown_kind() == QStringLiteral("Report a problem"); }))
        << shown_kind().toStdString();
}

}  // namespace
}  // namespace apps
