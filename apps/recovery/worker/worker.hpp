// The worker as its handlers see it: its state, the way to the window, the questions it may
// ask the user and its clock. Every handler is a free function taking a Worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <utility>
#include <string_view>

#include <QString>

#include "apps/common/qt/ui_text.hpp"
#include "apps/common/text/local_text.hpp"
#include "apps/recovery/worker/worker_outlets.hpp"
#include "apps/recovery/worker/worker_state.hpp"

namespace apps {

struct Worker {
    WorkerState state;
    PostUpdate post;
    WorkerPickers pickers;
    NowFn now;
    // While a job holds the worker's thread: answers a change of language waiting in the queue,
    // so the window's texts never wait for the job (none where no queue serves the worker).
    std::function<void()> answer_language_change;
};

// Runs `call` on the worker's engine session (handed over for the call) on a thread of its own,
// while the worker answers changes of language: a call the engine or the disk keeps waiting never
// holds the window's texts in the old language. Directly where no queue serves the worker.
template <typename Call>
auto call_answering_language(Worker& worker, Call&& call) {
    EngineSession& kept = worker.state.engine;
    if (!worker.answer_language_change) return call(kept);
    // The worker makes no engine call meanwhile: the language's texts are made from its state.
    EngineSession session{kept.client, std::exchange(kept.link, std::nullopt), kept.rescue, kept.cutter};
    auto running = std::async(std::launch::async, [&] { return call(session); });
    while (running.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
        worker.answer_language_change();
    auto result = running.get();
    kept.link = std::move(session.link);
    if (!session.rescue) kept.rescue.reset();
    return result;
}

// Shows a failure or notice in the error line, in the current language.
void post_error(Worker& worker, const LocalText& notice);
// The same for a notice that `render` makes, again after each change of language.
void post_notice(Worker& worker, std::function<std::string()> render);
// The notice in the error line again, in the new language; nothing when none is shown.
void retranslate_notice(Worker& worker);
// A guest reply's body as text, and as a form when its flags say it is one.
std::string_view reply_body(const GuestReply& reply);
qvproto::TextMap reply_form(const GuestReply& reply);
// The worker's own temporary folder ("KestrelvaneRecovery" in this user's temporary folder),
// emptied when a worker starts.
std::filesystem::path worker_temp_folder();
// Whole seconds from `since` to now (0 when the clock went back).
std::uint64_t whole_seconds_since(const Worker& worker, Clock::time_point since);

}  // namespace apps
