/*
 * Helpers shared by the worker's handlers: they keep the shown notice renderable in another
 * language, read guest replies, name the temporary folder and measure elapsed time.
 */
#include "apps/recovery/worker/worker.hpp"

#include <unistd.h>

#include "qvproto/guest_client.hpp"

namespace apps {

void post_error(Worker& worker, const LocalText& notice) { post_notice(worker, notice.maker()); }

void post_notice(Worker& worker, std::function<std::string()> render) {
    // Rendered before the move on the next line, which leaves `render` unusable.
    worker.post(update::ShowError{ui_text(render())});
    worker.state.shown_notice = std::move(render);
    worker.state.notice_reopens_result = false;
    worker.state.notice_disk = worker.state.selected_disk;
}

void retranslate_notice(Worker& worker) {
    const WorkerState& state = worker.state;
    if (!state.shown_notice) return;
    // A notice that reopens a result has its text replaced alone, so its action stays; others are
    // shown anew.
    if (state.notice_reopens_result)
        worker.post(update::RetranslateError{ui_text(state.shown_notice())});
    else
        worker.post(update::ShowError{ui_text(state.shown_notice())});
}

std::string_view reply_body(const GuestReply& reply) {
    return {reinterpret_cast<const char*>(reply.body.data()), reply.body.size()};
}

qvproto::TextMap reply_form(const GuestReply& reply) {
    // Only the lowest flag bit counts: flags 3 are decoded, flags 2 give an empty map.
    return (reply.flags & 1) != 0 ? qvproto::decode_form(reply_body(reply)) : qvproto::TextMap();
}

std::filesystem::path worker_temp_folder() {
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    // The temporary folder may be shared between users here.
    return temp / ("KestrelvaneRecovery-" + std::to_string(::getuid()));
}

std::uint64_t whole_seconds_since(const Worker& worker, Clock::time_point since) {
    // Truncates, so 1.9 seconds count as 1; a negative count would become huge when cast to
    // unsigned.
    auto passed = std::chrono::duration_cast<std::chrono::seconds>(worker.now() - since);
    return passed.count() > 0 ? static_cast<std::uint64_t>(passed.count()) : 0;
}

}  // namespace apps
