/*
 * Drives the feedback form on the UI thread. Opening resets the form and picks the kind; sending
 * copies its fields into a FeedbackSend and gives that to a helper thread, whose outcome returns
 * through `post`. The row in the list of kinds is the index into kFeedbackKinds, so labels and ids
 * have to stay in one order.
 */
#include "apps/recovery/shell/feedback_actions.hpp"

#include "apps/common/qt/desktop_services.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/shell/bounded_thread.hpp"
#include "apps/recovery/shell/helper_requests.hpp"
#include "apps/recovery/ui/backend/feedback.hpp"
#include "apps/recovery/ui/backend/translator.hpp"
#include "apps/recovery/worker/worker.hpp"

namespace apps {

QStringList feedback_kind_labels() {
    QStringList labels;
    for (const FeedbackKind& kind : kFeedbackKinds) labels << ui_tr(kind.label);
    return labels;
}

void connect_feedback_actions(Feedback& feedback, Translator& translator, HelperThreads& threads,
                              PostUpdate post) {
    Feedback* form = &feedback;
    QObject::connect(&translator, &Translator::languageChanged, form, [form] {
        form->set_feedback_types(feedback_kind_labels());
        form->retranslate();
    });
    QObject::connect(form, &Feedback::openFeedback, form, [form](const QString& kind) {
        form->set_feedback_types(feedback_kind_labels());
        // An id that matches none of the kinds falls back to row 0; "question" gives row 2.
        int row = 0;
        for (std::size_t i = 0; i < kFeedbackKinds.size(); ++i)
            if (kind == ui_text(kFeedbackKinds[i].id)) row = static_cast<int>(i);
        form->set_feedback_kind(row);
        form->set_feedback_text({});
        form->set_send_error({});
        form->set_send_result({});
        form->set_sending(false);
        form->set_attach_log(kind != QStringLiteral("suggestion"));
        form->set_feedback_open(true);
    });
    QObject::connect(form, &Feedback::closeFeedback, form, [form] {
        form->set_feedback_open(false);
        form->set_sending(false);
    });
    QObject::connect(form, &Feedback::copyFeedbackAddress, form, [form] {
        // A failed copy leaves the form's messages as they are.
        if (!copy_to_clipboard(kSupportAddress)) return;
        form->set_send_error({});
        form->show_send_result([] { return ui_text(format_translated("已复制反馈邮箱：{0}", kSupportAddress)); });
    });
    QObject::connect(form, &Feedback::sendFeedback, form, [form, &threads, post] {
        // A second press while a send is marked as running starts no second thread.
        if (form->sending()) return;
        int row = form->feedback_kind();
        FeedbackSend send;
        // The signed row is tested against zero before the cast; -1 or 4 sends the first kind's
        // id, "bug".
        send.kind = row >= 0 && static_cast<std::size_t>(row) < kFeedbackKinds.size()
                        ? kFeedbackKinds[static_cast<std::size_t>(row)].id
                        : kFeedbackKinds[0].id;
        send.message = form->feedback_text().toStdString();
        send.email = form->contact_email().toStdString();
        send.attach_log = form->attach_log();
        form->set_sending(true);
        form->set_send_error({});
        form->set_send_result({});
        // The fields were copied above, so the thread does not touch the form. `threads` is held
        // by reference and has to be alive whenever the form sends.
        threads.start([send = std::move(send), post] { send_feedback_now(send, post); });
    });
}

}  // namespace apps
