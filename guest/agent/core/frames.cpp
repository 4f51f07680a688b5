/*
 * Reads request frames from a descriptor into a RequestContext and builds the frames and
 * form-encoded texts that go back. read_request drains the context's read-ahead bytes first, reads
 * the rest of a long body straight from the descriptor, then parses the form pairs. Reply text
 * grows in a ReplyBuffer through the append functions, and take_reply_body passes its memory on to
 * the GuestReply. Bytes read ahead belong to one stream, so a context has to stay with the same
 * descriptor from one call to the next.
 */
#include "guest/agent/core/frames.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace reply_head = qvproto::reply_head;

ReplyBuffer::~ReplyBuffer() { std::free(data); }

// The caller takes over the memory and must free it. The emptied buffer can be filled again, and
// its destructor then has only a null pointer to free.
char* ReplyBuffer::release() {
    char* out = data;
    data = nullptr;
    length = capacity = 0;
    return out;
}

long read_exact(int fd, void* buffer, std::size_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, out + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            if (done == 0) return 0;
            // read does not set errno at the end of a stream, so a record cut off in the middle
            // needs its own error code.
            errno = EPROTO;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(count);
}

namespace {

// Sends every byte or fails with errno set. Partial writes are tracked by changing the caller's
// iovec entries in place, so an entry passed in cannot be used again afterwards.
bool write_all_iov(int fd, iovec* iov, int count) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, but sendmsg
        // takes only sockets; other descriptors get writev.
        if (n < 0 && errno == ENOTSOCK) n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Without this a write that makes no progress would repeat forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        // Skips the entries that went out whole. With entries of 40 and 100 bytes and n = 50, the
        // first is used up, left becomes 10, and the second resumes 10 bytes in with 90 to go.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

}  // namespace

namespace {

void encode_reply_header(unsigned char (&bytes)[qvproto::kGuestHeaderSize], std::uint32_t request_id,
                         std::uint16_t opcode, std::uint32_t status, std::uint32_t flags, std::size_t body_length) {
    qvproto::GuestFrameHeader header;
    header.command = opcode;
    header.request_id = request_id;
    header.status_code = status;
    header.flags = flags;
    header.body_length = body_length;
    qvproto::encode_guest_header(header, bytes);
}

// Moves count bytes from the pipe to fd; copies through a buffer when fd cannot take a splice.
bool splice_all(int pipe_out, int fd, std::size_t count) {
    while (count > 0) {
        ssize_t n = ::splice(pipe_out, nullptr, fd, nullptr, count, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (n < 0 && errno == EINTR) continue;
        // EINVAL means this call moved nothing, and count still says how much is owed, so the
        // copying loop below can take over at the same byte.
        if (n < 0 && errno == EINVAL) break;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        count -= static_cast<std::size_t>(n);
    }
    unsigned char chunk[65536];
    while (count > 0) {
        ssize_t n = ::read(pipe_out, chunk, std::min(count, sizeof chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The pipe ended while bytes promised by the frame header were still owed.
            if (n == 0) errno = EIO;
            return false;
        }
        iovec iov{chunk, static_cast<std::size_t>(n)};
        if (!write_all_iov(fd, &iov, 1)) return false;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Header and body go out in one gathering write. The const_cast is needed because iovec has no
// const form; the body is only read.
bool write_frame(int fd, std::uint32_t request_id, std::uint16_t opcode, std::uint32_t status,
                 std::uint32_t flags, const void* body, std::size_t body_length) {
    unsigned char bytes[qvproto::kGuestHeaderSize];
    encode_reply_header(bytes, request_id, opcode, status, flags, body_length);
    iovec iov[2] = {{bytes, sizeof bytes}, {const_cast<void*>(body), body_length}};
    return write_all_iov(fd, iov, body_length > 0 ? 2 : 1);
}

// The header announces piped + tail_length before any body byte moves, so the pipe has to deliver
// all piped bytes. After a false return part of the frame may already be out, and no further frame
// can follow it on that stream.
bool write_frame_from_pipe(int fd, std::uint32_t request_id, std::uint16_t opcode, std::uint32_t status,
                           std::uint32_t flags, int pipe_out, std::size_t piped, const void* tail,
                           std::size_t tail_length) {
    unsigned char bytes[qvproto::kGuestHeaderSize];
    encode_reply_header(bytes, request_id, opcode, status, flags, piped + tail_length);
    iovec iov[2] = {{bytes, sizeof bytes}, {const_cast<void*>(tail), tail_length}};
    if (piped == 0) return write_all_iov(fd, iov, tail_length > 0 ? 2 : 1);
    return write_all_iov(fd, iov, 1) && splice_all(pipe_out, fd, piped) &&
           (tail_length == 0 || write_all_iov(fd, &iov[1], 1));
}

namespace {

// Takes up to `count` bytes read ahead into `out`; what was taken is wiped, as request bodies are.
std::size_t take_ahead(RequestContext& request, unsigned char* out, std::size_t count) {
    std::size_t n = std::min(count, request.ahead_end - request.ahead_start);
    std::memcpy(out, request.ahead + request.ahead_start, n);
    explicit_bzero(request.ahead + request.ahead_start, n);
    request.ahead_start += n;
    // Resetting an emptied window gives the next fill the whole array without a memmove, and makes
    // ahead_end == 0 mean that nothing is waiting, which fill_ahead tests before it polls.
    if (request.ahead_start == request.ahead_end) request.ahead_start = request.ahead_end = 0;
    return n;
}

// Reads until at least `count` bytes are ahead: 1, 0 at the end of the connection before any
// byte, -1 on an error or an end within them.
int fill_ahead(int fd, RequestContext& request, std::size_t count) {
    // Moves the unread bytes to the front to make room behind them, then wipes what they left.
    // With ahead_start 40 and ahead_end 100, 60 bytes move to offset 0 and the 40 bytes from
    // offset 60 are cleared.
    if (request.ahead_start > 0) {
        std::size_t kept = request.ahead_end - request.ahead_start;
        std::memmove(request.ahead, request.ahead + request.ahead_start, kept);
        explicit_bzero(request.ahead + kept, request.ahead_start);
        request.ahead_start = 0;
        request.ahead_end = kept;
    }
    while (request.ahead_end < count) {
        // Between requests the wait is poll's: a read blocked here is also woken each time the
        // host takes in a reply (room to write again), a switch there and back for nothing.
        if (request.ahead_end == 0) {
            pollfd next{fd, POLLIN, 0};
            if (::poll(&next, 1, -1) < 0 && errno != EINTR) return -1;
        }
        // Asks for all the free room rather than count, so one call may also bring in the body and
        // later requests; these stay ahead for the next reads.
        ssize_t n = ::read(fd, request.ahead + request.ahead_end, sizeof request.ahead - request.ahead_end);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            if (request.ahead_end == 0) return 0;
            errno = EPROTO;
            return -1;
        }
        request.ahead_end += static_cast<std::size_t>(n);
    }
    return 1;
}

}  // namespace

// Overwrites the previous request in the context and leaves any bytes behind this one read ahead.
// After -1 the place of the next header in the stream is unknown, so the connection cannot carry
// on.
int read_request(int fd, RequestContext& request) {
    unsigned char bytes[qvproto::kGuestHeaderSize];
    int got = fill_ahead(fd, request, sizeof bytes);
    if (got <= 0) return got;
    take_ahead(request, bytes, sizeof bytes);
    qvproto::GuestFrameHeader header = qvproto::decode_guest_header(bytes);
    // The length must be checked before any body byte is stored: both copies below and the closing
    // NUL rely on this limit.
    if (!qvproto::guest_header_valid(header) || header.body_length > kMaxRequestBody) {
        errno = EPROTO;
        return -1;
    }
    request.request_id = header.request_id;
    request.opcode = header.command;
    request.flags = header.flags;
    request.body_length = header.body_length;
    if (header.body_length > 0) {
        std::size_t taken = take_ahead(request, request.body, header.body_length);
        std::size_t rest = header.body_length - taken;
        // read_exact returns 0 and sets no errno when the stream ends at once. Here such an end
        // falls inside a frame, so errno is cleared first and a zero left afterwards becomes
        // EPROTO.
        errno = 0;
        if (rest > 0 && read_exact(fd, request.body + taken, rest) != static_cast<long>(rest)) {
            if (errno == 0) errno = EPROTO;
            return -1;
        }
    }
    // The form readers treat the body as a C string, so it needs a NUL even when it is empty; a
    // NUL within the body ends the form early.
    request.body[header.body_length] = 0;
    request.form.count = 0;
    if ((request.flags & qvproto::kGuestFlagForm) != 0 && request.body[0] != 0) {
        request.form.count = parse_request_form(reinterpret_cast<const char*>(request.body), request.form);
    }
    return 1;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Output that does not fit is cut off without notice. Decoding never lengthens text, so a capacity
// of input_length + 1 is enough to keep all of it.
std::size_t url_decode(char* output, std::size_t capacity, const char* input, std::size_t input_length) {
    if (capacity == 0) return 0;
    std::size_t out = 0;
    for (std::size_t i = 0; i < input_length && out + 1 < capacity; ++i) {
        char c = input[i];
        // A percent sign is an escape only when two hex digits follow within the input: "%41"
        // becomes 'A' (4 * 16 + 1 = 65), while "100%" and "%zz" pass through unchanged.
        if (c == '+') {
            output[out++] = ' ';
        } else if (c == '%' && i + 2 < input_length && hex_value(input[i + 1]) >= 0 &&
                   hex_value(input[i + 2]) >= 0) {
            output[out++] = static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
            i += 2;
        } else {
            output[out++] = c;
        }
    }
    output[out] = 0;
    return out;
}

// Scans the raw body instead of the parsed pairs, so it also finds keys that came after the first
// kFormPairs pairs. An absent key is no error: the result is 0 with a null text.
int form_long_value(const RequestContext& request, const char* key, LongFormValue& value) {
    value = {};
    if ((request.flags & qvproto::kGuestFlagForm) == 0) return 0;
    const char* body = reinterpret_cast<const char*>(request.body);
    const char* end = body + std::strlen(body);
    for (const char* cursor = body; cursor < end;) {
        const char* amp = static_cast<const char*>(std::memchr(cursor, '&', static_cast<std::size_t>(end - cursor)));
        const char* piece_end = amp != nullptr ? amp : end;
        const char* eq = static_cast<const char*>(std::memchr(cursor, '=', static_cast<std::size_t>(piece_end - cursor)));
        if (eq != nullptr) {
            char piece_key[kFormKeySize];
            url_decode(piece_key, sizeof piece_key, cursor, static_cast<std::size_t>(eq - cursor));
            if (std::strcmp(piece_key, key) == 0) {
                // The encoded length bounds the decoded one, since an escape shrinks from three
                // bytes to one. For "name=a%20b" encoded is 5, six bytes are allocated and length
                // ends up 3.
                const std::size_t encoded = static_cast<std::size_t>(piece_end - eq - 1);
                value.text.reset(static_cast<char*>(std::malloc(encoded + 1)));
                if (!value.text) return ENOMEM;
                value.length = url_decode(value.text.get(), encoded + 1, eq + 1, encoded);
                return 0;
            }
        }
        // After the last piece this lands one past the NUL, which the loop condition takes as the
        // end.
        cursor = piece_end + 1;
    }
    return 0;
}

// Decodes from a private copy that is wiped before it is freed. Pieces that are empty or lack '='
// are skipped, so "a=1&&b&c=2" gives two pairs, a and c. Repeated keys each take a pair, in order;
// pairs beyond kFormPairs are dropped, and a failed allocation yields none.
int parse_request_form(const char* body, RequestForm& form) {
    form.count = 0;
    std::size_t total = std::strlen(body);
    char* copy = static_cast<char*>(std::malloc(total + 1));
    if (copy == nullptr) return 0;
    std::memcpy(copy, body, total + 1);
    char* cursor = copy;
    char* end = copy + total;
    while (cursor < end && form.count < kFormPairs) {
        char* amp = static_cast<char*>(std::memchr(cursor, '&', static_cast<std::size_t>(end - cursor)));
        char* piece_end = amp != nullptr ? amp : end;
        if (piece_end > cursor) {
            char* eq = static_cast<char*>(std::memchr(cursor, '=', static_cast<std::size_t>(piece_end - cursor)));
            if (eq != nullptr) {
                // Keys and values too long for their arrays are cut by url_decode; form_long_value
                // is the way to get such a value whole.
                FormPair& pair = form.pairs[form.count++];
                url_decode(pair.key, sizeof pair.key, cursor, static_cast<std::size_t>(eq - cursor));
                url_decode(pair.value, sizeof pair.value, eq + 1, static_cast<std::size_t>(piece_end - eq - 1));
            }
        }
        cursor = piece_end + 1;
    }
    explicit_bzero(copy, total + 1);
    std::free(copy);
    return form.count;
}

bool reply_buffer_reserve(ReplyBuffer& buffer, std::size_t more) {
    // Keeps the sum below from wrapping; the extra 1 is the NUL that length does not count.
    if (more > SIZE_MAX - buffer.length - 1) return false;
    std::size_t need = buffer.length + more + 1;
    if (need <= buffer.capacity) return true;
    // Doubling keeps the number of reallocations low over many small appends. An empty buffer
    // asked for 300 bytes needs 301, so 256 doubles once to 512.
    std::size_t capacity = buffer.capacity == 0 ? 256 : buffer.capacity;
    while (capacity < need) {
        if (capacity > SIZE_MAX / 2) return false;
        capacity *= 2;
    }
    char* grown = static_cast<char*>(std::realloc(buffer.data, capacity));
    // A failed realloc leaves the old block valid, so data may be replaced only after this check.
    if (grown == nullptr) return false;
    buffer.data = grown;
    buffer.capacity = capacity;
    return true;
}

// Appending nothing succeeds without allocating, so data can still be null after a true result.
bool reply_buffer_append(ReplyBuffer& buffer, const void* bytes, std::size_t count) {
    if (count == 0) return true;
    if (!reply_buffer_reserve(buffer, count)) return false;
    std::memcpy(buffer.data + buffer.length, bytes, count);
    buffer.length += count;
    buffer.data[buffer.length] = 0;
    return true;
}

namespace {

// Bytes that form text carries as they are.
constexpr auto kPlainBytes = [] {
    std::array<bool, 256> plain{};
    for (int c = 0; c < 256; ++c) {
        plain[static_cast<std::size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                             (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
                                             c == '_' || c == '~';
    }
    return plain;
}();

}  // namespace

// A space becomes %20, not '+', and a real '+' becomes %2B, so url_decode restores both. No NUL is
// written; the caller adds it.
char* form_encode_to(char* out, const char* text, std::size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    // Unsigned bytes keep the table index within 0 to 255 for non-ASCII text as well.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + length;
    while (p < end) {
        // Plain runs (most names and paths whole) are copied at once.
        const unsigned char* run = p;
        while (p < end && kPlainBytes[*p]) ++p;
        std::memcpy(out, run, static_cast<std::size_t>(p - run));
        out += p - run;
        for (; p < end && !kPlainBytes[*p]; ++p) {
            *out++ = '%';
            *out++ = kHex[*p >> 4];
            *out++ = kHex[*p & 15];
        }
    }
    return out;
}

bool form_encode(ReplyBuffer& buffer, const char* text) {
    const std::size_t length = std::strlen(text);
    if (length == 0) return true;
    // Reserving the worst case, three bytes for each input byte, lets form_encode_to write without
    // checking for room. The division keeps 3 * length from overflowing.
    if (length > SIZE_MAX / 3 || !reply_buffer_reserve(buffer, 3 * length)) return false;
    buffer.length = static_cast<std::size_t>(form_encode_to(buffer.data + buffer.length, text, length) - buffer.data);
    buffer.data[buffer.length] = 0;
    return true;
}

// Adds the whole pair or nothing: a failure halfway restores the old length and its NUL. first is
// cleared only on success, so a failed first pair does not leave the next one with a leading '&'.
// A null value is written as an empty one.
bool append_pair(ReplyBuffer& buffer, bool& first, const char* key, const char* value) {
    std::size_t saved = buffer.length;
    bool ok = (first || reply_buffer_append(buffer, "&", 1)) && form_encode(buffer, key) &&
              reply_buffer_append(buffer, "=", 1) && form_encode(buffer, value != nullptr ? value : "");
    if (!ok) {
        buffer.length = saved;
        if (buffer.data != nullptr) buffer.data[saved] = 0;
        return false;
    }
    first = false;
    return true;
}

bool append_int_pair(ReplyBuffer& buffer, bool& first, const char* key, long long number) {
    // A long long takes at most 20 characters, sign included, so to_chars cannot run out of room;
    // it writes no NUL of its own.
    char digits[32];
    *std::to_chars(digits, digits + sizeof digits - 1, number).ptr = 0;
    return append_pair(buffer, first, key, digits);
}

// The bytes go in unencoded, so a newline among them would end the record early. A failure takes
// back a line that lost only its newline.
bool append_record_line(ReplyBuffer& buffer, const char* bytes, std::size_t count) {
    std::size_t saved = buffer.length;
    if (reply_buffer_append(buffer, bytes, count) && reply_buffer_append(buffer, "\n", 1)) return true;
    buffer.length = saved;
    if (buffer.data != nullptr) buffer.data[saved] = 0;
    return false;
}

// Empties the buffer on every path, either into the reply or by freeing it. success is the joined
// result of the caller's appends, so a builder can chain them and have a failure reported once,
// here, as ENOMEM.
int take_reply_body(GuestReply& reply, ReplyBuffer& buffer, bool success) {
    if (!success) {
        std::free(buffer.release());
        return ENOMEM;
    }
    if (buffer.length > kMaxTextReply) {
        std::free(buffer.release());
        return EOVERFLOW;
    }
    // Has to be read before release(), which sets it to zero.
    std::size_t length = buffer.length;
    reply.set_body(reinterpret_cast<unsigned char*>(buffer.release()), length);
    reply.status = 0;
    reply.flags = qvproto::kGuestFlagForm;
    return 0;
}

// Sends the current reply_text along with the path, so that text must be set before the call.
int reply_path(GuestReply& reply, const char* path) {
    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_pair(buffer, first, reply_head::message, reply_text) &&
              append_pair(buffer, first, reply_head::path, path);
    return take_reply_body(reply, buffer, ok);
}

// Text that is not a whole number gives fallback, which is returned as it is, without clamping.
// For the range 1 to 100, "250" gives 100, "-5" gives 1 and "12x" gives fallback.
long long parse_int_clamped(const char* text, long long fallback, long long minimum, long long maximum) {
    if (text == nullptr || *text == 0) return fallback;
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    if (*p == 0) return fallback;
    long long value = 0;
    bool overflow = false;
    for (; *p != 0; ++p) {
        if (*p < '0' || *p > '9') return fallback;
        // After an overflow the scan goes on without adding up, so a stray character further along
        // still leads to fallback rather than to a limit.
        if (!overflow) {
            if (value > (LLONG_MAX - (*p - '0')) / 10) {
                overflow = true;
            } else {
                value = value * 10 + (*p - '0');
            }
        }
    }
    if (overflow) return negative ? minimum : maximum;
    if (negative) value = -value;
    if (value < minimum) return minimum;
    if (value > maximum) return maximum;
    return value;
}

// maximum counts bytes, not characters. Bytes from 0x80 up are accepted, so UTF-8 labels pass.
bool valid_volume_label(const char* label, std::size_t maximum) {
    std::size_t n = std::strlen(label);
    if (n == 0 || n > maximum) return false;
    for (std::size_t i = 0; i < n; ++i) {
        // With a signed char those high bytes would be negative and fail the test for control
        // characters.
        auto c = static_cast<unsigned char>(label[i]);
        if (c < 0x20 || c == '"' || c == '/' || c == '\\' || c == 0x7F) return false;
    }
    return true;
}

// Needs at least one digit, then at most three letters from the set: "10", "512M" and "4GiB" pass,
// while "G", "1.5G" and "512m" do not.
bool valid_size_suffix(const char* text) {
    const char* p = text;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == text) return false;
    std::size_t suffix = std::strlen(p);
    if (suffix > 3) return false;
    for (; *p != 0; ++p) {
        if (std::strchr("kKMGTsiB", *p) == nullptr) return false;
    }
    return true;
}

const char* parse_capped_digits(const char* text, long long cap, long long& out) {
    long long value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        // Compares before multiplying, so nothing overflows. With cap 100, "250" goes 2, 25, and
        // then 25 > (100 - 0) / 10 gives 100. The scan still runs to the last digit, so the
        // returned pointer is past the whole run.
        value = value > (cap - digit) / 10 ? cap : value * 10 + digit;
    }
    out = value;
    return p;
}

bool parse_byte_number(const char* text, long long& out) {
    constexpr long long kCap = (1LL << 62) - 1;
    if (text == nullptr || *text < '0' || *text > '9') return false;
    long long value = 0;
    // Anything behind the digits makes the text malformed; reading into a local leaves out
    // untouched in that case.
    if (*parse_capped_digits(text, kCap, value) != 0) return false;
    out = value;
    return true;
}

}  // namespace vellumd
