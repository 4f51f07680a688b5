// The feedback window's handlers: opening and closing the form, copying the support address,
// and sending on a thread of its own.
#pragma once

#include <QStringList>

#include <array>
#include <string_view>

#include "apps/recovery/worker/worker_thread.hpp"

namespace apps {

class Feedback;
class HelperThreads;
class Translator;

struct FeedbackKind {
    std::string_view id;
    std::string_view label;  // translated for the form's list
};

inline constexpr std::array<FeedbackKind, 4> kFeedbackKinds = {{
    {"bug", "遇到问题"},
    {"suggestion", "功能建议"},
    {"question", "使用咨询"},
    {"other", "其他"},
}};

inline constexpr std::string_view kSupportAddress = "support@kestrelvane.com";

// The form's list of kinds in the current language.
QStringList feedback_kind_labels();

// `post` brings the send's outcome back to the form.
void connect_feedback_actions(Feedback& feedback, Translator& translator, HelperThreads& threads,
                              PostUpdate post);

}  // namespace apps
