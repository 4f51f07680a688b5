// Process-wide state of the guest agent and the per-connection request record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qvproto/guest_frame.hpp"

namespace vellumd {

inline constexpr const char* kRunDir = "/run/kestrelvane";
inline constexpr const char* kHostShareMount = "/run/kestrelvane/host-share";
inline constexpr const char* kExportSource = "/run/kestrelvane/export-source";
inline constexpr const char* kVolumePrefix = "/run/kestrelvane/vol/";

// The disk engine's worst case: eight drives, each with its session and its letter's four
// pooled connections, and room for the engine's own calls beside them.
inline constexpr int kMaxConnections = 8 * (1 + 4) + 8;
inline constexpr std::size_t kPathSize = 1024;
inline constexpr std::size_t kReplyTextSize = 4096;
inline constexpr std::size_t kMaxRequestBody = qvproto::kGuestMaxRequestBody;
inline constexpr std::size_t kRequestReadAhead = 8192;
inline constexpr std::size_t kMaxTextReply = qvproto::kGuestMaxTextReply;
inline constexpr int kFormPairs = 32;
inline constexpr std::size_t kFormKeySize = 64;
inline constexpr std::size_t kFormValueSize = 4096;

struct FormPair {
    char key[kFormKeySize];
    char value[kFormValueSize];
};

struct RequestForm {
    FormPair pairs[kFormPairs];
    int count = 0;
};

// Where the last detailed-listing page of a directory stopped, so the next page
// continues there instead of skipping `offset` entries again.
struct ListingCursor {
    char path[kPathSize];
    std::int64_t next_offset = -1;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    long position = 0;
};
inline constexpr int kListingCursors = 4;

// The next page of a brief listing, made after the page before it went out, while the client
// reads that one; kept until the connection's next listing request, which takes or drops it.
struct PageAhead {
    bool wanted = false;  // to be made before the next request is read
    char path[kPathSize];
    std::int64_t offset = 0;
    std::int64_t limit = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    char* body = nullptr;  // malloc'd; none made while nullptr
    std::size_t length = 0;
    bool more = false;
    std::int64_t next_offset = 0;
};

struct TimedRead;

// The pipe readFile moves file data through on its way to the socket; kept for the connection's
// life, since making one and sizing it costs more than a whole page-cache read. Both ends are -1
// when there is none (not made yet, refused by the system, or left to a read that got stuck).
struct BodyPipe {
    int read_end = -1;
    int write_end = -1;
    int wake = -1;  // eventfd: a read worker that sent no reply calls the connection back through it
};

struct RequestContext {
    int socket = -1;  // the connection, for replies a read worker sends itself
    std::uint32_t request_id = 0;
    std::uint16_t opcode = 0;
    std::uint32_t flags = 0;
    std::uint64_t body_length = 0;
    unsigned char body[kMaxRequestBody + 1];
    RequestForm form;
    ListingCursor cursors[kListingCursors];
    int next_cursor = 0;
    PageAhead page_ahead;
    BodyPipe body_pipe;
    // Bytes read from the connection past the request before: a request's header and a small
    // body come in one read.
    unsigned char ahead[kRequestReadAhead];
    std::size_t ahead_start = 0;
    std::size_t ahead_end = 0;
};

// First value stored under key, or nullptr when the request has no such pair.
const char* form_value(const RequestContext& request, const char* key);
// The value, or nullptr when it is absent or empty.
const char* form_text(const RequestContext& request, const char* key);
// A 0/1 switch: fallback when the key is absent, else whether its value is "1".
bool form_flag(const RequestContext& request, const char* key, bool fallback);
// errno after a failed call, EIO when the call left it 0.
int error_or_eio();

struct FreeDeleter {
    void operator()(void* p) const;
};

struct GuestReply {
    std::uint32_t status = 0;
    std::uint32_t flags = 0;
    unsigned char* body = nullptr;  // malloc'd, owned by the reply
    std::size_t length = 0;
    // The reply already went out from the read worker: 0 sent, otherwise the error that ended it.
    bool sent_by_worker = false;
    int send_error = 0;
    // A read still running when the handler returned, and what learns its outcome; the
    // connection calls it just before it needs the socket again (its status stands in for the
    // handler's).
    std::shared_ptr<TimedRead> pending;
    int (*settle)(RequestContext& request, GuestReply& reply) = nullptr;

    GuestReply() = default;
    GuestReply(const GuestReply&) = delete;
    GuestReply& operator=(const GuestReply&) = delete;
    ~GuestReply();
    void set_body(unsigned char* data, std::size_t size);
};

struct DriveSession;

// Handler outcome text and the session resolved for the request, per serving thread.
extern thread_local char reply_text[kReplyTextSize];
extern thread_local DriveSession* current_session;
// The request asked for a brief reply (qvproto::kGuestFlagBrief), per serving thread.
extern thread_local bool brief_reply;

// printf-style write into reply_text.
void set_reply_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

extern std::atomic<int> agent_running;
extern std::atomic<int> open_connections;
extern std::uint32_t listen_port;
extern char server_instance[17];
extern std::timed_mutex request_lock;
// Set when the agent stands in for a VM on this machine (Unix-socket transport):
// `shutdown` then ends the process instead of powering anything off.
extern bool hosted_mode;

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

using OperationHandler = int (*)(RequestContext&, GuestReply&);

}  // namespace vellumd
