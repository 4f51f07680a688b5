/*
 * Defines the agent's process-wide variables and the small helpers that read request forms and
 * fill replies. Reply text, reason, session and brief switch exist once per thread, so a handler
 * sets them without a lock. form_flag asks form_text, which asks form_value, so those first two
 * treat an empty value as absent.
 */
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/reply_reason.hpp"

namespace vellumd {

thread_local char reply_text[kReplyTextSize];
thread_local std::string_view reply_reason;
thread_local DriveSession* current_session = nullptr;
thread_local bool brief_reply = false;

std::atomic<int> agent_running{1};
std::atomic<int> open_connections{0};
std::uint32_t listen_port = qvproto::kGuestAgentPort;
char server_instance[17];
std::timed_mutex request_lock;
bool hosted_mode = false;

// The arguments must not point into reply_text itself, since vsnprintf may not read from the
// buffer it writes.
void set_reply_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(reply_text, kReplyTextSize, format, args);
    va_end(args);
}

void log_line(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

const char* form_value(const RequestContext& request, const char* key) {
    for (int i = 0; i < request.form.count; ++i) {
        if (std::strcmp(request.form.pairs[i].key, key) == 0) return request.form.pairs[i].value;
    }
    return nullptr;
}

const char* form_text(const RequestContext& request, const char* key) {
    const char* value = form_value(request, key);
    return value != nullptr && *value != 0 ? value : nullptr;
}

bool form_flag(const RequestContext& request, const char* key, bool fallback) {
    const char* value = form_text(request, key);
    return value == nullptr ? fallback : std::strcmp(value, "1") == 0;
}

int error_or_eio() { return errno != 0 ? errno : EIO; }

void FreeDeleter::operator()(void* p) const { std::free(p); }

GuestReply::~GuestReply() {
    std::free(body);
}

// Takes ownership of data and frees the earlier body, so a second call is fine, but never with the
// pointer already held.
void GuestReply::set_body(unsigned char* data, std::size_t size) {
    std::free(body);
    body = data;
    length = size;
}

}  // namespace vellumd
