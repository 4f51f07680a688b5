/*
 * Makes the web requests on a helper thread and reports through `post`, since the window may be
 * touched only on the UI thread.
 */
#include "apps/recovery/shell/helper_requests.hpp"

#include <optional>

#include "apps/common/web/diagnostics_bundle.hpp"
#include "apps/common/web/feedback.hpp"
#include "apps/common/web/product_info.hpp"
#include "apps/common/web/update_check.hpp"
#include "apps/recovery/worker/worker.hpp"

namespace apps {

void check_for_update_now(const PostUpdate& post) {
    // Without an offer nothing is posted, so the window shows no sign of the check.
    if (std::optional<UpdateOffer> offer = run_automatic_update_check(kRecoveryAppKey))
        post(update::OfferUpdate{ui_text(offer->url), ui_text(offer->full_version)});
}

void erase_my_data_now(const PostUpdate& post) {
    auto erased = forget_device(kRecoveryAppKey);
    // Null stands for success. On failure a function goes along instead of a text, so the error is
    // put into words only when it is called.
    if (erased)
        post(update::ShowForgetResult{nullptr});
    else
        post(update::ShowForgetResult{[error = erased.error()] { return service_error_text(error); }});
}

void send_feedback_now(const FeedbackSend& send, const PostUpdate& post) {
    std::optional<std::string> bundle;
    if (send.attach_log) bundle = diagnostics_bundle(kRecoveryAppKey);
    // The optional view points into `bundle`, which lives until the call returns; with no bundle
    // the message goes without logs.
    auto sent = send_feedback(kRecoveryAppKey, send.kind, send.message, send.email, "",
                              bundle ? std::optional<std::string_view>(*bundle) : std::nullopt);
    if (sent)
        post(update::ShowFeedbackResult{true, ui_text(*sent), nullptr});
    else
        post(update::ShowFeedbackResult{false, {}, [error = sent.error()] { return service_error_text(error); }});
}

}  // namespace apps
