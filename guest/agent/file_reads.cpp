/*
 * Answers two requests about a path in the guest: one returns up to 1 MiB of its bytes from an
 * offset, the other the SHA-256 of a range or of everything from the offset on. Both take their
 * numbers leniently from the request form, open the path read-only and read through helpers with a
 * time limit, so a stalled device ends in an error code. Each returns 0 or an errno value, and the
 * handlers share no state.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent.hpp"
#include "device_reads.hpp"
#include "frames.hpp"
#include "handlers.hpp"
#include "served_paths.hpp"

namespace vellumd {

namespace {

// Largest single read: it caps a read_file answer, sets the step of hashing and decides how large
// the body pipe must be.
constexpr std::size_t kPiece = 1048576;

// Offsets read by these operations never fail: anything but a plain number counts as 0.
long long lenient_offset(const char* text) {
    long long value = 0;
    return parse_byte_number(text, value) ? value : 0;
}

// A pipe that holds a whole piece even when it starts inside a page (257 pages), so one splice
// into it reads as much as one pread would. False when the system will not give one that large.
bool open_body_pipe(int (&ends)[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    // The call returns the capacity really granted, or -1, and both too little and a refusal fall
    // under the limit of 1048576 + 4096 = 1052672 bytes. Twice the piece is asked for because
    // Linux rounds pipe sizes up to a power of two pages.
    if (::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(2 * kPiece)) < static_cast<int>(kPiece + 4096)) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    return true;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

int op_read_file(RequestContext& request, GuestReply& reply) {
    const char* path = form_text(request, "path");
    if (path == nullptr) {
        set_reply_text("read_file requires path");
        return EINVAL;
    }
    long long offset = lenient_offset(form_value(request, "offset"));
    // A longer request is shortened, not refused: 5000000 becomes 1048576. A missing length
    // becomes 0 and is turned away below.
    long long length = parse_int_clamped(form_value(request, "length"), 0, 0, static_cast<long long>(kPiece));
    int timeout_ms = static_cast<int>(parse_int_clamped(form_value(request, "timeout_ms"), 30000, 100, 600000));
    if (length == 0) {
        set_reply_text("read_file requires positive length");
        return EINVAL;
    }
    int raw_fd = -1;
    int rc = open_for_create(path, O_RDONLY, 0, nullptr, false, raw_fd);
    if (rc != 0) return rc;
    FdOwner fd(raw_fd);
    std::size_t got = 0;
    int ends[2];
    if (open_body_pipe(ends)) {
        // The read end stays owned here until the read succeeds; only then does the reply take it.
        // On failure it closes at the end of this block.
        FdOwner pipe_out(ends[0]);
        rc = timed_pread_to_pipe(fd.fd, static_cast<std::size_t>(length), offset, timeout_ms, ends[1], got);
        if (rc == 0) reply.set_body_pipe(pipe_out.release(), got);
    } else {
        // Without a large enough pipe the bytes go through memory instead, with the same limits
        // and the same result for the caller.
        unsigned char* data = nullptr;
        rc = timed_pread(fd.fd, static_cast<std::size_t>(length), offset, timeout_ms, data, got);
        if (rc == 0) reply.set_body(data, got);
    }
    ::close(fd.release());
    if (rc != 0) {
        set_reply_text("pread %s at offset %lld failed: %s", path, offset, std::strerror(rc));
        return rc;
    }
    // Fewer bytes than asked for is still success: 4096 bytes wanted at offset 1000 of a 1500-byte
    // file gives "read 500 bytes". The count tells the caller where the file ended.
    set_reply_text("read %zd bytes from %s at offset %lld", static_cast<ssize_t>(got), path, offset);
    reply.status = 0;
    reply.flags = qvproto::kGuestFlagRaw;
    return 0;
}

int op_hash_file(RequestContext& request, GuestReply& reply) {
    const char* path = form_text(request, "path");
    if (path == nullptr) {
        set_reply_text("hash_file requires path");
        return EINVAL;
    }
    long long offset = lenient_offset(form_value(request, "offset"));
    // Length 0, which a missing or unreadable number also becomes, means hash to the end of the
    // file.
    long long length = lenient_offset(form_value(request, "length"));
    int timeout_ms = static_cast<int>(parse_int_clamped(form_value(request, "timeout_ms"), 30000, 100, 600000));
    int raw_fd = -1;
    int rc = open_for_create(path, O_RDONLY, 0, nullptr, false, raw_fd);
    if (rc != 0) return rc;
    FdOwner fd(raw_fd);
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return ENOMEM;
    long long position = offset;
    long long remaining = length;
    for (;;) {
        // A length of 2500000 is read as 1048576, 1048576 and 402848 bytes. The time limit applies
        // to each piece, not to the whole hash.
        std::size_t piece = length == 0 ? kPiece : static_cast<std::size_t>(std::min<long long>(remaining, kPiece));
        unsigned char* data = nullptr;
        std::size_t got = 0;
        rc = timed_pread(fd.fd, piece, position, timeout_ms, data, got);
        if (rc != 0) {
            set_reply_text("hash read %s at %lld failed: %s", path, position, std::strerror(rc));
            return rc;
        }
        std::unique_ptr<unsigned char, FreeDeleter> owned(data);
        // The end of the file stops the loop even when the requested length is not used up; the
        // byte count in the reply then comes out smaller.
        if (got == 0) break;
        EVP_DigestUpdate(digest.get(), data, got);
        // Advancing by what was read, not by what was asked, keeps a short read from leaving a gap
        // in the hash.
        position += static_cast<long long>(got);
        remaining -= static_cast<long long>(got);
        if (length != 0 && remaining <= 0) break;
    }
    ::close(fd.release());
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int value_length = 0;
    if (EVP_DigestFinal_ex(digest.get(), value, &value_length) != 1) return ENOMEM;
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    // Each step writes two digits and a terminator that the next step overwrites, so 32 digest
    // bytes become 64 characters and one final terminator.
    for (unsigned int i = 0; i < value_length; ++i) std::snprintf(hex + 2 * i, 3, "%02x", value[i]);
    char bytes[32];
    // Reports the bytes really hashed, taken from how far the position moved, not the length
    // requested.
    std::snprintf(bytes, sizeof bytes, "%lld", position - offset);
    set_reply_text("hashed %s bytes of %s", bytes, path);
    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_pair(buffer, first, "path", path) && append_pair(buffer, first, "algorithm", "sha256") &&
              append_pair(buffer, first, "digest", hex) && append_pair(buffer, first, "bytes", bytes);
    return take_reply_body(reply, buffer, ok);
}

}  // namespace vellumd
