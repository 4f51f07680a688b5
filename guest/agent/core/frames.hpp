// Guest frames, request forms and reply texts: the agent's half of the wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "guest/agent/core/agent.hpp"

namespace vellumd {

// Growable NUL-terminated reply text; an append that cannot get memory leaves it unchanged.
struct ReplyBuffer {
    char* data = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;

    ReplyBuffer() = default;
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;
    ~ReplyBuffer();
    char* release();
};

// n on success, 0 when the stream ended before the first byte, -1 otherwise (errno set).
long read_exact(int fd, void* buffer, std::size_t count);
bool write_frame(int fd, std::uint32_t request_id, std::uint16_t opcode, std::uint32_t status,
                 std::uint32_t flags, const void* body, std::size_t body_length);
// The same frame with a body of piped bytes waiting in a pipe, spliced to fd without a copy, and
// tail_length more bytes from tail behind them.
bool write_frame_from_pipe(int fd, std::uint32_t request_id, std::uint16_t opcode, std::uint32_t status,
                           std::uint32_t flags, int pipe_out, std::size_t piped, const void* tail,
                           std::size_t tail_length);

// 1 with a request read, 0 at a clean end of stream, -1 on an error (errno set; EPROTO for a bad header).
int read_request(int fd, RequestContext& request);

int parse_request_form(const char* body, RequestForm& form);
// Writes at most capacity - 1 decoded bytes and a NUL; returns how many were written.
std::size_t url_decode(char* output, std::size_t capacity, const char* input, std::size_t input_length);

// A form value decoded whole: a parsed pair keeps only kFormValueSize bytes of it.
struct LongFormValue {
    std::unique_ptr<char, FreeDeleter> text;  // NUL-terminated; nullptr when the key is absent
    std::size_t length = 0;                   // decoded bytes, which may hold a NUL
};
// The first value stored under key in the request's form body; 0, or ENOMEM.
int form_long_value(const RequestContext& request, const char* key, LongFormValue& value);

// Room for `more` bytes (and the NUL) behind the text; false, and the buffer unchanged, when
// there is no memory for it.
bool reply_buffer_reserve(ReplyBuffer& buffer, std::size_t more);
bool reply_buffer_append(ReplyBuffer& buffer, const void* bytes, std::size_t count);
// Writes the length bytes of text form-encoded at out, which has room for 3 * length of them;
// returns where they end.
char* form_encode_to(char* out, const char* text, std::size_t length);
bool form_encode(ReplyBuffer& buffer, const char* text);
bool append_pair(ReplyBuffer& buffer, bool& first, const char* key, const char* value);
bool append_int_pair(ReplyBuffer& buffer, bool& first, const char* key, long long number);
bool append_record_line(ReplyBuffer& buffer, const char* bytes, std::size_t count);

int take_reply_body(GuestReply& reply, ReplyBuffer& buffer, bool success);
int reply_path(GuestReply& reply, const char* path);

long long parse_int_clamped(const char* text, long long fallback, long long minimum, long long maximum);
bool valid_volume_label(const char* label, std::size_t maximum);
bool valid_size_suffix(const char* text);

// Reads the run of decimal digits at text into out, stopping at cap instead of overflowing;
// returns the first character after the run.
const char* parse_capped_digits(const char* text, long long cap, long long& out);
// Whole non-negative decimal byte number, capped at 2^62 - 1; false when malformed.
bool parse_byte_number(const char* text, long long& out);

}  // namespace vellumd
