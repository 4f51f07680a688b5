#include "apps/recovery/shell/helper_requests.hpp"

#include <optional>

#include "apps/common/web/diagnostics_bundle.hpp"
#include "apps/common/web/feedback.hpp"
#include "apps/common/web/product_info.hpp"
#include "apps/common/web/update_check.hpp"

namespace apps {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void check_for_update_now(const PostUpdate& post) {
    if (std::optional<UpdateOffer> offer = run_automatic_update_check(kRecoveryAppKey))
        post(update::OfferUpdate{q(offer->url), q(offer->full_version)});
}

void erase_my_data_now(const PostUpdate& post) {
    auto erased = forget_device(kRecoveryAppKey);
    post(update::ShowForgetResult{
        erased ? std::nullopt : std::optional<QString>(q(service_error_text(erased.error())))});
}

void send_feedback_now(const FeedbackSend& send, const PostUpdate& post) {
    std::optional<std::string> bundle;
    if (send.attach_log) bundle = diagnostics_bundle(kRecoveryAppKey);
    auto sent = send_feedback(kRecoveryAppKey, send.kind, send.message, send.email, "",
                              bundle ? std::optional<std::string_view>(*bundle) : std::nullopt);
    if (sent)
        post(update::ShowFeedbackResult{true, q(*sent)});
    else
        post(update::ShowFeedbackResult{false, q(service_error_text(sent.error()))});
}

}  // namespace apps
