/*
 * Sends a framed request over a byte stream, reads the framed reply, and converts between forms
 * and their percent-encoded text. A form goes through encode_form into new_guest_request, which
 * takes an id from the process-wide counter; guest_exchange sends the result, and parse_form_body
 * turns the reply back into a form. Exchanges on one stream must not overlap. A guest failure is
 * reported after its whole body has been read, so the stream stands at a frame boundary; after a
 * connection error it may not.
 */
#include "qvproto/guest_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "qvproto/guest_replies.hpp"
#include "qvproto/reason_codes.hpp"
#include "qvproto/try.hpp"
#include "qvproto/utf8.hpp"

namespace qvproto {
namespace {

// Atomic, so threads with their own streams can draw ids without a lock.
std::atomic<std::uint32_t> g_next_request_id{1};

// Grown as bytes arrive: an announced length alone must not force a large allocation.
constexpr std::size_t kFirstChunk = 1024 * 1024;

// Reads the rest of a body whose first `have` bytes `body` already holds. What `body` holds
// beyond them is memory written before: it is read over, and only growth beyond it is cleared.
std::expected<void, GuestError> read_body(ByteStream& stream, Bytes& body, std::size_t have, std::uint64_t length) {
    // The body's size on entry. It must be at least `have`, and `have` must not exceed `length`.
    const std::size_t room = body.size();
    while (have < length) {
        // Each target is beyond `have`, so every pass makes progress. With an empty body and a
        // length of 5 MiB, the targets are 1, 2, 4 and 5 MiB; a larger room is filled in one read,
        // up to the length.
        const std::size_t target =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, std::max({kFirstChunk, have * 2, room})));
        // Resizing may move the memory, so the pointer for the read is taken afterwards.
        if (target > body.size()) body.resize(target);
        auto got = read_exact(stream, std::as_writable_bytes(std::span(body.data() + have, target - have)));
        if (!got) return std::unexpected(GuestError::connection(got.error().to_string()));
        have = target;
    }
    return {};
}

// A reply's header and a small body arrive together, so one receive takes both.
constexpr std::size_t kFirstRead = 4096;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string GuestError::to_string() const {
    if (kind == Kind::Guest) return fmt::format("guest error {}: {}", status, message);
    return fmt::format("guest connection: {}", message);
}

std::expected<GuestMessage, GuestError> guest_exchange(ByteStream& stream, const GuestMessage& request) {
    Bytes body_room;
    return guest_exchange(stream, request, body_room);
}

std::expected<GuestMessage, GuestError> guest_exchange(ByteStream& stream, const GuestMessage& request,
                                                       Bytes& body_room) {
    // Checked before anything is written, so a refused request leaves the stream untouched.
    if (request.body.size() > kGuestMaxRequestBody) {
        return std::unexpected(
            GuestError::connection(fmt::format("request body too large ({} bytes)", request.body.size())));
    }
    GuestFrameHeader header;
    header.command = request.command;
    header.request_id = request.request_id;
    header.flags = request.flags;
    header.body_length = request.body.size();
    Bytes frame(kGuestHeaderSize + request.body.size());
    encode_guest_header(header, frame.data());
    std::copy(request.body.begin(), request.body.end(), frame.begin() + kGuestHeaderSize);
    if (auto sent = write_all(stream, std::as_bytes(std::span(frame))); !sent) {
        return std::unexpected(GuestError::connection(sent.error().to_string()));
    }

    std::array<unsigned char, kFirstRead> first;
    std::size_t have = 0;
    // A stream may hand over fewer bytes than asked for, so this repeats until the 36 header bytes
    // are there. Body bytes that came along stay in `first` behind the header.
    while (have < kGuestHeaderSize) {
        auto got = stream.read_some(std::as_writable_bytes(std::span(first)).subspan(have));
        if (!got) return std::unexpected(GuestError::connection(got.error().to_string()));
        if (*got == 0) {
            return std::unexpected(
                GuestError::connection(IoError{IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer"}.to_string()));
        }
        have += *got;
    }
    const GuestFrameHeader h = decode_guest_header(first.data());
    // Magic and version are checked before the announced length is used for anything.
    if (!guest_header_valid(h)) return std::unexpected(GuestError::connection("invalid response header"));
    if (h.body_length > kGuestMaxResponseBody) {
        return std::unexpected(
            GuestError::connection(fmt::format("response body too large ({} bytes)", h.body_length)));
    }
    // One request is in flight at a time: anything past the reply puts the stream out of step.
    const std::size_t early = have - kGuestHeaderSize;
    // With 100 bytes received, 64 are body; a body_length of 50 would leave 14 that belong to no
    // reply.
    if (early > h.body_length) {
        return std::unexpected(
            GuestError::connection(fmt::format("{} bytes beyond the reply", early - h.body_length)));
    }
    // From here the memory belongs to the reply. If a later step fails it is released with the
    // reply, and the caller's room stays empty.
    GuestMessage reply{h.command, h.request_id, h.status_code, h.flags, std::move(body_room)};
    body_room.clear();
    // The room's memory up to its size was written before: it is read over, not cleared.
    if (reply.body.size() < early) reply.body.resize(early);
    std::copy(first.begin() + kGuestHeaderSize, first.begin() + static_cast<std::ptrdiff_t>(have), reply.body.begin());
    if (auto got = read_body(stream, reply.body, early, h.body_length); !got)
        return std::unexpected(std::move(got.error()));
    // A reused room may be longer than this reply; cutting it here drops the earlier reply's bytes
    // at its end.
    reply.body.resize(h.body_length);
    // Compared after the body is consumed and before the status is looked at, so another request's
    // failure is not reported as this one's.
    if (h.request_id != request.request_id) {
        return std::unexpected(
            GuestError::connection(fmt::format("response id {} for request {}", h.request_id, request.request_id)));
    }
    if (h.status_code != 0) {
        // The unsigned field is reinterpreted as signed: 0xFFFFFFFE becomes -2.
        return std::unexpected(GuestError::guest(static_cast<std::int32_t>(h.status_code), guest_error_text(reply),
                                                 guest_error_reason(reply)));
    }
    return reply;
}

std::uint32_t next_guest_request_id() {
    std::uint32_t id = g_next_request_id.fetch_add(1);
    // The counter wraps to 0 after 0xFFFFFFFF; drawing again skips that value.
    if (id == 0) id = g_next_request_id.fetch_add(1);
    return id;
}

void set_next_guest_request_id(std::uint32_t value) { g_next_request_id.store(value); }

GuestMessage new_guest_request(std::uint16_t command, Bytes body) {
    GuestMessage request;
    request.command = command;
    request.request_id = next_guest_request_id();
    // Emptiness alone decides the flag, so a caller with a non-empty body that is not form text
    // has to change flags itself. An empty form encodes to no bytes and gets 0.
    request.flags = body.empty() ? 0 : kGuestFlagForm;
    request.body = std::move(body);
    return request;
}

GuestMessage new_guest_request(std::uint16_t command, const TextMap& form) {
    const std::string text = encode_form(form);
    return new_guest_request(command, Bytes(text.begin(), text.end()));
}

void percent_encode(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        // The shift and mask below need an unsigned value; a negative char would index outside
        // kHex.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '/' || c == '_' || c == '~';
        if (plain) {
            out.push_back(ch);
        } else {
            const char esc[] = {'%', kHex[c >> 4], kHex[c & 0xF]};
            out.append(esc, 3);
        }
    }
}

// Because percent_encode escapes '&' and '=', the separators stay unambiguous: a value of "1&2"
// under key b becomes b=1%262. A space becomes %20, not '+'.
std::string encode_form(const TextMap& form) {
    std::string out;
    bool first = true;
    for (const auto& [key, value] : form) {
        if (!first) out.push_back('&');
        first = false;
        percent_encode(key, out);
        out.push_back('=');
        percent_encode(value, out);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or non-hex escape is kept as it stands, so "100%" and "%4" come back
        // unchanged. A '+' is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    // UTF-8 is repaired once all bytes are decoded, since one character can span several escapes,
    // as in %C3%A9.
    return utf8_lossy(bytes);
}

// Pieces are split before they are decoded, so an escaped '&' stays inside its value. Empty pieces
// are skipped, a piece without '=' gets an empty value, and a repeated key keeps its last one:
// "a=1&&b&a=2" gives a=2 and an empty b.
TextMap decode_form(std::string_view text) {
    TextMap form;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        form.insert_or_assign(percent_decode(key), percent_decode(value));
    }
    return form;
}

TextMap parse_form_body(const GuestMessage& reply) {
    if ((reply.flags & kGuestFlagForm) == 0) return {};
    return decode_form(utf8_lossy(as_text(reply.body)));
}

// None means there is no empty line; a body that starts with one gives an empty form. Line breaks
// escaped as %0A cannot end the form early.
std::optional<TextMap> parse_form_header(std::span<const std::uint8_t> body) {
    const std::string_view text = as_text(body);
    const std::size_t end = text.find("\n\n");
    if (end == std::string_view::npos) return std::nullopt;
    return decode_form(utf8_lossy(text.substr(0, end)));
}

std::string guest_error_reason(const GuestMessage& reply) {
    return text_map_get(parse_form_body(reply), reason::kField).value_or("");
}

// A reply that is not a form, or has no message field, yields its whole body as text.
std::string guest_error_text(const GuestMessage& reply) {
    TextMap form = parse_form_body(reply);
    if (auto it = form.find(reply_head::message); it != form.end()) return std::move(it->second);
    return utf8_lossy(as_text(reply.body));
}

}  // namespace qvproto
