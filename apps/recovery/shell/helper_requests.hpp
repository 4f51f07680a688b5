// What the helper threads do: one web request each, its outcome posted to the window.
#pragma once

#include <string>

#include "apps/recovery/worker/worker_thread.hpp"

namespace apps {

struct FeedbackSend {
    std::string kind, message, email;
    bool attach_log = false;
};

// Once per start: the update check under its own rules (setting, once a day, rollout); an
// offer to show becomes the update banner.
void check_for_update_now(const PostUpdate& post);
// Asks the web service to erase what it keeps for this PC.
void erase_my_data_now(const PostUpdate& post);
// Sends the form, with the logs when asked and they can be gathered.
void send_feedback_now(const FeedbackSend& send, const PostUpdate& post);

}  // namespace apps
