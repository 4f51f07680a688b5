#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/files/device_reads.hpp"
#include "guest/agent/files/handlers.hpp"
#include "guest/agent/files/served_paths.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace file_hash = qvproto::file_hash;

namespace {

constexpr std::size_t kPiece = 1048576;

// Offsets read by these operations never fail: anything but a plain number counts as 0.
long long lenient_offset(const char* text) {
    long long value = 0;
    return parse_byte_number(text, value) ? value : 0;
}

// What both operations take from the request: the file (opened for reading), where to start and
// each read's deadline.
struct ReadRequest {
    const char* path = nullptr;
    long long offset = 0;
    int timeout_ms = 0;
    FdOwner file;
    std::uint64_t device = 0;  // the file system the file is on, for the stuck-read count
};

int parse_read_request(RequestContext& request, const char* operation, ReadRequest& read) {
    read.path = form_text(request, "path");
    if (read.path == nullptr) {
        set_reply_text("%s requires path", operation);
        return EINVAL;
    }
    read.offset = lenient_offset(form_value(request, "offset"));
    read.timeout_ms = static_cast<int>(parse_int_clamped(form_value(request, "timeout_ms"), 30000, 100, 600000));
    return 0;
}

// Opening a pipe or a device node could wait for a writer or a device with no deadline, so the
// open never blocks and only regular files are read (a directory fails its read as before).
int open_for_reading(ReadRequest& read) {
    int raw_fd = -1;
    int rc = open_for_create(read.path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, nullptr, false, raw_fd);
    read.file.fd = raw_fd;
    if (rc != 0) return rc;
    struct stat st {};
    if (::fstat(raw_fd, &st) != 0) return errno != 0 ? errno : EIO;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        set_reply_text("%s is not a regular file", read.path);
        return ENOENT;
    }
    read.device = st.st_dev;
    return ::fcntl(raw_fd, F_SETFL, 0) == 0 ? 0 : (errno != 0 ? errno : EIO);
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The outcome of a read the worker answers itself, learnt once the connection needs its socket.
int settle_read_file(RequestContext& request, GuestReply& reply) {
    std::shared_ptr<TimedRead> read = std::move(reply.pending);
    std::size_t got = 0;
    int send_error = 0;
    // A next request read ahead with this one is the peer speaking: its socket stays quiet.
    bool peer_spoke = request.ahead_end > request.ahead_start;
    int rc = settle_pread_reply(read, request.body_pipe, peer_spoke, got, send_error);
    const char* path = form_text(request, "path");
    long long offset = lenient_offset(form_value(request, "offset"));
    if (rc != 0) {
        set_reply_text("pread %s at offset %lld failed: %s", path, offset, std::strerror(rc));
        return rc;
    }
    set_reply_text("read %zd bytes from %s at offset %lld", static_cast<ssize_t>(got), path, offset);
    reply.sent_by_worker = true;
    reply.send_error = send_error;
    reply.status = 0;
    reply.flags = qvproto::kGuestFlagRaw;
    return 0;
}

}  // namespace

int op_read_file(RequestContext& request, GuestReply& reply) {
    ReadRequest read;
    int rc = parse_read_request(request, "read_file", read);
    if (rc != 0) return rc;
    long long length = parse_int_clamped(form_value(request, "length"), 0, 0, static_cast<long long>(kPiece));
    if (length == 0) {
        set_reply_text("read_file requires positive length");
        return EINVAL;
    }
    rc = open_for_reading(read);
    if (rc != 0) return rc;
    if (request.socket >= 0 && ensure_body_pipe(request.body_pipe, kPiece)) {
        RawReplyTarget target{request.socket, request.request_id, request.opcode};
        rc = start_pread_reply(read.file, read.device, static_cast<std::size_t>(length), read.offset, read.timeout_ms,
                               request.body_pipe, target, reply.pending);
        if (rc == 0) {
            reply.settle = settle_read_file;
            return 0;
        }
    } else {
        unsigned char* data = nullptr;
        std::size_t got = 0;
        rc = timed_pread(read.file.fd, static_cast<std::size_t>(length), read.offset, read.timeout_ms, data, got);
        if (rc == 0) {
            reply.set_body(data, got);
            set_reply_text("read %zd bytes from %s at offset %lld", static_cast<ssize_t>(got), read.path,
                           read.offset);
            reply.status = 0;
            reply.flags = qvproto::kGuestFlagRaw;
            return 0;
        }
    }
    set_reply_text("pread %s at offset %lld failed: %s", read.path, read.offset, std::strerror(rc));
    return rc;
}

int op_hash_file(RequestContext& request, GuestReply& reply) {
    ReadRequest read;
    int rc = parse_read_request(request, "hash_file", read);
    if (rc != 0) return rc;
    long long length = lenient_offset(form_value(request, "length"));
    rc = open_for_reading(read);
    if (rc != 0) return rc;
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return ENOMEM;
    // The next half piece is read while this one is hashed, so the reads cost no time of their
    // own; the two halves that take turns hold no more than one piece in memory.
    constexpr std::size_t kHalf = kPiece / 2;
    auto piece_at = [&](long long remaining) {
        return length == 0 ? kHalf : static_cast<std::size_t>(std::min<long long>(remaining, kHalf));
    };
    long long position = read.offset;
    long long remaining = length;
    ReadBuffer spare;
    std::shared_ptr<TimedRead> pending;
    rc = start_timed_pread(read.file.fd, piece_at(remaining), position, nullptr, pending);
    for (;;) {
        ReadBuffer data;
        std::size_t got = 0;
        if (rc == 0) rc = finish_timed_pread(pending, read.timeout_ms, data, got);
        if (rc != 0) {
            set_reply_text("hash read %s at %lld failed: %s", read.path, position, std::strerror(rc));
            return rc;
        }
        if (got == 0) break;
        position += static_cast<long long>(got);
        remaining -= static_cast<long long>(got);
        bool more = length == 0 || remaining > 0;
        if (more) rc = start_timed_pread(read.file.fd, piece_at(remaining), position, std::move(spare), pending);
        EVP_DigestUpdate(digest.get(), data.get(), got);
        spare = std::move(data);
        if (!more) break;
    }
    ::close(read.file.release());
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int value_length = 0;
    if (EVP_DigestFinal_ex(digest.get(), value, &value_length) != 1) return ENOMEM;
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < value_length; ++i) std::snprintf(hex + 2 * i, 3, "%02x", value[i]);
    char bytes[32];
    std::snprintf(bytes, sizeof bytes, "%lld", position - read.offset);
    set_reply_text("hashed %s bytes of %s", bytes, read.path);
    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_pair(buffer, first, file_hash::path, read.path) &&
              append_pair(buffer, first, file_hash::algorithm, "sha256") &&
              append_pair(buffer, first, file_hash::digest, hex) && append_pair(buffer, first, file_hash::bytes, bytes);
    return take_reply_body(reply, buffer, ok);
}

}  // namespace vellumd
